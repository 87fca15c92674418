#include "py/entries/call_signals.hpp"

#include <signal.h>

#include <string>

#include "py/function.hpp"
#include "py/object.hpp"

namespace korvanta::entries {

bool python_signal_pending() { return PyErr_CheckSignals() != 0; }

namespace {

// Whether Ctrl-C is the call's: the interpreter's own SIGINT handler (which
// raises KeyboardInterrupt) is in place. A handler of the caller's own
// decides what Ctrl-C does instead. Read from the built-in _signal, which
// the interpreter has loaded at its start, without an import of Python code.
bool default_sigint_handler_in_place() {
    const py::Object name = py::Object::checked(PyUnicode_FromString("_signal"));
    PyObject* loaded = PyImport_GetModule(name.get());
    if (!loaded && PyErr_Occurred()) throw py::PythonError{};
    const py::Object module = loaded ? py::Object::steal(loaded) : py::Object::checked(PyImport_ImportModule("_signal"));
    const py::Object handler = py::Object::checked(PyObject_CallMethod(module.get(), "getsignal", "i", SIGINT));
    const py::Object fallback = py::Object::checked(PyObject_GetAttrString(module.get(), "default_int_handler"));
    return handler.get() == fallback.get();
}

// Run by the interpreter's exit handlers (before it ends the other
// threads): every call of the module still running stops, and the exit
// waits for each to end, without the interpreter lock they may need.
PyObject* stop_calls_at_exit(PyObject*, PyObject*) {
    return py::boundary([]() -> PyObject* {
        py::without_gil([] { interruption::TerminationSignals::stop_calls_for_exit(); });
        Py_RETURN_NONE;
    });
}

PyMethodDef kStopCallsAtExit{"_korvanta_stop_calls_at_exit", stop_calls_at_exit, METH_NOARGS, nullptr};

// Once per process, under the interpreter lock (the first call registers).
void register_exit_stop_once() {
    static bool registered = false;
    if (registered) return;
    const py::Object atexit = py::Object::checked(PyImport_ImportModule("atexit"));
    const py::Object stop = py::Object::checked(PyCFunction_New(&kStopCallsAtExit, nullptr));
    const py::Object done = py::Object::checked(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
    registered = true;
}

// The call's own Ctrl-C, held since its start: KeyboardInterrupt is set
// (unless an exception already is); on the main thread it is the main
// thread's answer to the signal, which is then not passed on.
bool take_ctrl_c(CallSignals& signals) {
    if (!signals.takes_ctrl_c() || !signals.interrupted_since_start()) return false;
    if (signals.on_main_thread) signals.answered_on_main_thread();
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

// The Python handlers the interpreter runs, on the main thread only (a
// handler of the caller's own, another signal's): what they raise stops the call.
bool handlers_raised(const CallSignals& signals) { return signals.on_main_thread && python_signal_pending(); }

bool exit_stop_pending() {
    if (!interruption::TerminationSignals::interpreter_exiting()) return false;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemExit, "the interpreter exits: the call was stopped");
    return true;
}

}  // namespace

CallSignals::CallSignals(const char* kept)
    : interruption::TerminationSignals(default_sigint_handler_in_place()),
      on_main_thread(_PyOS_IsMainThread() != 0),
      kept(kept) {
    register_exit_stop_once();
}

bool run_interrupted(CallSignals& signals) {
    return take_ctrl_c(signals) || interruption::TerminationSignals::received() != 0 || handlers_raised(signals) ||
           exit_stop_pending();
}

bool run_interrupted_without_gil(CallSignals& signals) {
    // Noted without the interpreter lock; the exception is set once the
    // call has it back (finish_run_signals).
    if (interruption::TerminationSignals::received() != 0 || interruption::TerminationSignals::interpreter_exiting())
        return true;
    if (signals.takes_ctrl_c() && signals.interrupted_since_start()) return true;
    // Only the main thread runs Python handlers; it never waits for the lock at the exit.
    if (!signals.on_main_thread) return false;
    return py::with_lock_meanwhile(python_signal_pending);
}

interruption::InterruptCheck run_interrupted_check(CallSignals& signals) {
    return [&signals] { return run_interrupted(signals); };
}

interruption::InterruptCheck run_interrupted_without_gil_check(CallSignals& signals) {
    return [&signals] { return run_interrupted_without_gil(signals); };
}

void stop_if_interrupted(CallSignals& signals) {
    if (!run_interrupted(signals)) return;
    finish_run_signals(signals);
    throw py::PythonError{};  // the exception a check set
}

void raise_heard_stop(CallSignals& signals) {
    finish_run_signals(signals);  // a check that said yes left what it heard to be raised
    throw py::PythonError{};
}

void finish_run_signals(CallSignals& signals) {
    // Set before the signal goes on: the call's exception exists before the
    // main thread's handler can run.
    const bool ctrl_c = take_ctrl_c(signals);
    int noted = signals.restore_and_redeliver();
    // Noted while another run still goes on: that run raises it at its end.
    if (noted == 0) noted = interruption::TerminationSignals::received();
    if (noted == 0) {
        // A Ctrl-C after the run's last look (during its final write) is
        // raised now, not after the call has returned as if nothing came.
        if (ctrl_c || PyErr_Occurred() || handlers_raised(signals) || exit_stop_pending()) throw py::PythonError{};
        return;
    }
    if (PyErr_Occurred() || PyErr_CheckSignals() != 0) throw py::PythonError{};
    throw_runtime("the run was stopped by signal " + std::to_string(noted) + "; " + signals.kept);
}

}  // namespace korvanta::entries
