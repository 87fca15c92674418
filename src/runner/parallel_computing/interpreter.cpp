/*
 * Picks the Python command for the children, words the advice for when it cannot run them, and
 * extends an encoded request with bound values. The choice goes from the user's explicit setting
 * through the active environments to a bare command name. The environment is read afresh on each
 * call, so the advice reflects the setting as it stands then.
 */
#include "runner/parallel_computing/interpreter.hpp"
#include "core/utf8.hpp"

#include <sys/wait.h>

#include <cstdlib>

#include "core/child_process.hpp"
#include "core/msgpack.hpp"
#include "error.hpp"

namespace korvanta::parallel {

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // A value that is not UTF-8 counts as unset, so callers only handle valid text.
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

bool which_finds_python3() {
    try {
        proc::Child child = proc::spawn_child({"which", {"python3"}, {}});
        child.stdin_fd.close();
        child.stderr_fd.close();
        // Drain the output (thrown away) so that `which` never meets a
        // closed pipe.
        proc::LineReader out(child.stdout_fd.get());
        while (out.next_line()) {
        }
        proc::wait_for_exit(*child.process, std::chrono::milliseconds(10000), std::chrono::milliseconds(5));
        const auto status = child.process->exit_status();
        // A `which` still running after the wait has no status, and one ended by a signal fails
        // WIFEXITED; both count as not found.
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string detect_python_interpreter() {
    if (auto p = env_text("PYTHON_INTERPRETER"); p && proc::path_exists(*p)) return *p;
    // The order matters: with both variables set, the conda interpreter wins if its file exists.
    for (const char* var : {"CONDA_PREFIX", "VIRTUAL_ENV"}) {
        if (auto prefix = env_text(var)) {
            const std::string candidate = *prefix + "/bin/python";
            if (proc::path_exists(candidate)) return candidate;
        }
    }
    if (which_finds_python3()) return "python3";
    return "python";
}

std::string interpreter_advice(const std::string& packages, const std::string& own) {
    std::string advice = "set PYTHON_INTERPRETER to an interpreter with " + packages;
    if (!own.empty()) advice += " (this process's own interpreter is " + own + ")";
    // The setting the user made was not what ran: say so, or the advice
    // reads as if it had been tried.
    if (auto set = env_text("PYTHON_INTERPRETER"); set && !proc::path_exists(*set))
        advice += "; PYTHON_INTERPRETER is set to '" + *set +
                  "', which was passed over because no file exists at that path";
    return advice;
}

// A small msgpack map keeps its entry count in the low four bits of its first byte, so an entry is
// added by raising that byte and appending key and value: 0x82 becomes 0x83. At 0x8f the increment
// would give 0x90, the header of an array, hence the limit. An empty request makes at() throw.
std::string with_bound_values(std::string request, std::string_view bound_values) {
    const auto header = static_cast<uint8_t>(request.at(0));
    if ((header & 0xf0) != 0x80 || (header & 0x0f) >= 0x0f)
        throw_internal("with_bound_values: the request is no small map");
    request[0] = static_cast<char>(header + 1);
    msgpack::Writer w;
    w.str("bound_values");
    w.bin({reinterpret_cast<const uint8_t*>(bound_values.data()), bound_values.size()});
    return request + w.take();
}

}  // namespace korvanta::parallel
