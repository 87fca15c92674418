// What the runners' children can run, and the text they are sent: the
// function's source (checked statement by statement with ast), a partial
// taken apart, or a pickle checked for what the children cannot load.
// Shared by run_pools_queue, run_pools_queue_date_only and run_pools_simple.

#include "py/entries/runner/function_code.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/quoted.hpp"
#include "py/binding.hpp"
#include "runner/parallel_computing/interpreter.hpp"

namespace korvanta::entries {

namespace {

py::Object import_module(const char* name) { return py::Object::checked(PyImport_ImportModule(name)); }

py::Object call_method(const py::Object& module, const char* method, PyObject* arg) {
    py::Object f = py::Object::checked(PyObject_GetAttrString(module.get(), method));
    return py::Object::checked(PyObject_CallOneArg(f.get(), arg));
}

std::string str_of(PyObject* o) { return py::from_python<std::string>(o); }

// The standard Base64 text of the bytes object `data`.
std::string base64_text(PyObject* data) {
    const py::Object encoded = call_method(import_module("base64"), "b64encode", data);
    return str_of(py::Object::checked(PyObject_CallMethod(encoded.get(), "decode", nullptr)).get());
}

py::Object attribute(PyObject* o, const char* name) { return py::Object::checked(PyObject_GetAttrString(o, name)); }

// Whether `o` has the text attribute `name` equal to `text` (a missing one
// is not).
bool attribute_is(PyObject* o, const char* name, const char* text) {
    PyObject* value = PyObject_GetAttrString(o, name);
    if (!value) py::clear_expected({PyExc_AttributeError});
    const py::Object owned = py::Object::steal(value);
    return value && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

constexpr char kDefInAModule[] = "define the function with def in a module file";

[[noreturn]] void refuse_function(const std::string& why, const std::string& instead = kDefInAModule) {
    throw_type("python_function cannot be given to the worker processes: " + why + "; " + instead);
}

bool is_node(PyObject* node, const py::Object& ast, const char* type) {
    const int r = PyObject_IsInstance(node, attribute(ast.get(), type).get());
    py::check_status(r);
    return r == 1;
}

// The names the children may call the function by: those a def (or class)
// statement or an assignment of one lambda binds. Empty when the statement
// does not define the function on its own (the line of a lambda passed
// inside a call would run the whole call).
std::vector<std::string> names_defined_alone(PyObject* statement, const py::Object& ast) {
    for (const char* type : {"FunctionDef", "AsyncFunctionDef", "ClassDef"})
        if (is_node(statement, ast, type)) return {str_of(attribute(statement, "name").get())};
    if (!is_node(statement, ast, "Assign") || !is_node(attribute(statement, "value").get(), ast, "Lambda"))
        return {};
    const py::Object targets = attribute(statement, "targets");
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.get()); ++i) {
        PyObject* target = PyList_GET_ITEM(targets.get(), i);
        if (!is_node(target, ast, "Name")) return {};
        names.push_back(str_of(attribute(target, "id").get()));
    }
    return names;
}

// A lambda alone in its statement that its source line does not name (it
// was assigned on the line before, after a backslash, or passed on a line
// of its own): the children call it by this name.
constexpr char kUnnamedLambda[] = "user_function";

// Binds the lambda of the expression statement `statement` of `source` to
// kUnnamedLambda, at the statement's start.
void name_the_lambda(std::string& source, PyObject* statement) {
    const auto line = py::from_python<int64_t>(attribute(statement, "lineno").get());
    const auto column = py::from_python<int64_t>(attribute(statement, "col_offset").get());  // in UTF-8 bytes
    size_t at = 0;
    for (int64_t l = 1; l < line; ++l) at = source.find('\n', at) + 1;
    source.insert(at + static_cast<size_t>(column), std::string(kUnnamedLambda) + " = ");
}

// The function whose source inspect.getsource returns (it follows
// __wrapped__ through decorators).
py::Object unwrapped(PyObject* function) {
    return call_method(import_module("inspect"), "unwrap", function);
}

// A method: the children would call it without its class or object.
void refuse_methods(PyObject* function) {
    if (!PyMethod_Check(function)) return;
    if (PyType_Check(PyMethod_GET_SELF(function)))
        refuse_function("it is a @classmethod, which the children would call without its class");
    refuse_function("it is a method bound to an object, which the children would call without the object");
}

// Whether the closure cell `cell` holds `function` or `target`.
bool cell_holds(PyObject* cell, PyObject* function, PyObject* target) {
    if (!PyCell_Check(cell)) return false;
    PyObject* held = PyCell_GET(cell);
    return held && (held == function || held == target);
}

// A closure: the children do not have the variables of the function it is
// defined in. One only they can give it: the name a nested function calls
// itself by, which the children bind when they run its source, `defined`
// holding the names that source binds. Such a variable must hold the
// function itself, or the children would call something else.
void refuse_outside_variables(PyObject* function, const std::vector<std::string>& defined) {
    const py::Object target = unwrapped(function);
    PyObject* code = PyObject_GetAttrString(target.get(), "__code__");
    if (!code) {
        py::clear_expected({PyExc_AttributeError});
        return;
    }
    const py::Object owned = py::Object::steal(code);
    const py::Object free = attribute(code, "co_freevars");
    if (!PyTuple_Check(free.get()) || PyTuple_GET_SIZE(free.get()) == 0) return;
    PyObject* raw_cells = PyObject_GetAttrString(target.get(), "__closure__");
    if (!raw_cells) py::clear_expected({PyExc_AttributeError});
    const py::Object cells = py::Object::steal(raw_cells);
    const bool readable =
        raw_cells && PyTuple_Check(raw_cells) && PyTuple_GET_SIZE(raw_cells) == PyTuple_GET_SIZE(free.get());
    std::string names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(free.get()); ++i) {
        const std::string name = str_of(PyTuple_GET_ITEM(free.get(), i));
        const bool own_name = readable && std::find(defined.begin(), defined.end(), name) != defined.end() &&
                              cell_holds(PyTuple_GET_ITEM(raw_cells, i), function, target.get());
        if (!own_name) names += (names.empty() ? "" : ", ") + name;
    }
    if (!names.empty())
        refuse_function("it uses variables of the function it is defined in (" + names +
                        "), which the children do not have");
}

// The one statement of `source` (inside its "if True:" block where
// `indented`); none when the text does not parse or holds more.
py::Object sole_statement(const std::string& source, bool indented, const py::Object& ast) {
    const py::Object text =
        py::Object::checked(PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
    PyObject* parsed = PyObject_CallOneArg(attribute(ast.get(), "parse").get(), text.get());
    if (!parsed) {
        py::clear_expected({PyExc_SyntaxError});
        return {};
    }
    const py::Object tree = py::Object::steal(parsed);
    py::Object body = attribute(tree.get(), "body");
    if (indented) body = attribute(PyList_GET_ITEM(body.get(), 0), "body");
    if (PyList_GET_SIZE(body.get()) != 1) return {};
    return py::Object::borrow(PyList_GET_ITEM(body.get(), 0));
}

bool is_bare_lambda(PyObject* statement, const py::Object& ast) {
    return is_node(statement, ast, "Expr") && is_node(attribute(statement, "value").get(), ast, "Lambda");
}

// Calls `visit` with each item of the Python iterable `iterable`.
template <typename Visit>
void for_each_item(PyObject* iterable, Visit visit) {
    const py::Object items = py::Object::checked(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(items.get())) {
        const py::Object item = py::Object::steal(raw);
        visit(item.get());
    }
    if (PyErr_Occurred()) throw py::PythonError{};
}

// Calls `visit` with `node` and every node below it (ast.walk).
template <typename Visit>
void for_each_node(PyObject* node, const py::Object& ast, Visit visit) {
    for_each_item(py::Object::checked(PyObject_CallOneArg(attribute(ast.get(), "walk").get(), node)).get(), visit);
}

// The node that defines the function: the def or class statement itself,
// or the lambda the statement assigns or holds.
py::Object definition_of(PyObject* statement, const py::Object& ast) {
    for (const char* type : {"FunctionDef", "AsyncFunctionDef", "ClassDef"})
        if (is_node(statement, ast, type)) return py::Object::borrow(statement);
    return attribute(statement, "value");
}

// The expressions the children evaluate when they run the definition:
// decorators, default values, and a class's bases and keywords. (The
// annotations are never evaluated, see with_lazy_annotations.)
std::vector<py::Object> evaluated_when_defined(PyObject* definition, const py::Object& ast) {
    std::vector<py::Object> expressions;
    auto add_each = [&](PyObject* owner, const char* field) {
        for_each_item(attribute(owner, field).get(), [&](PyObject* e) {
            if (e != Py_None) expressions.push_back(py::Object::borrow(e));  // a keyword-only argument without default
        });
    };
    if (!is_node(definition, ast, "Lambda")) add_each(definition, "decorator_list");
    if (is_node(definition, ast, "ClassDef")) {
        add_each(definition, "bases");
        add_each(definition, "keywords");
        return expressions;
    }
    const py::Object arguments = attribute(definition, "args");
    add_each(arguments.get(), "defaults");
    add_each(arguments.get(), "kw_defaults");
    return expressions;
}

// The names `node` reads that no enclosing part of the same expression
// binds (`bound`): a lambda binds its parameters in its body only, a
// comprehension its targets only in what follows them. A lambda's defaults
// and a comprehension's first iterable are read outside.
void note_unbound_reads(PyObject* node, const py::Object& ast, const std::set<std::string>& bound,
                        std::vector<std::string>& read) {
    auto visit = [&](PyObject* child, const std::set<std::string>& names) {
        if (child != Py_None) note_unbound_reads(child, ast, names, read);
    };
    auto bind_names = [&](PyObject* target, std::set<std::string>& names) {
        for_each_node(target, ast, [&](PyObject* n) {
            if (is_node(n, ast, "Name")) names.insert(str_of(attribute(n, "id").get()));
        });
    };
    if (is_node(node, ast, "Name")) {
        if (!is_node(attribute(node, "ctx").get(), ast, "Load")) return;
        std::string name = str_of(attribute(node, "id").get());
        if (!bound.contains(name)) read.push_back(std::move(name));
        return;
    }
    if (is_node(node, ast, "Lambda")) {
        const py::Object arguments = attribute(node, "args");
        for (const char* field : {"defaults", "kw_defaults"})
            for_each_item(attribute(arguments.get(), field).get(), [&](PyObject* e) { visit(e, bound); });
        std::set<std::string> inner = bound;
        auto bind_arg = [&](PyObject* arg) {
            if (arg != Py_None) inner.insert(str_of(attribute(arg, "arg").get()));
        };
        for (const char* field : {"posonlyargs", "args", "kwonlyargs"})
            for_each_item(attribute(arguments.get(), field).get(), bind_arg);
        for (const char* field : {"vararg", "kwarg"}) bind_arg(attribute(arguments.get(), field).get());
        visit(attribute(node, "body").get(), inner);
        return;
    }
    for (const char* type : {"ListComp", "SetComp", "GeneratorExp", "DictComp"}) {
        if (!is_node(node, ast, type)) continue;
        std::set<std::string> inner = bound;
        bool first = true;
        for_each_item(attribute(node, "generators").get(), [&](PyObject* generator) {
            visit(attribute(generator, "iter").get(), first ? bound : inner);
            first = false;
            bind_names(attribute(generator, "target").get(), inner);
            for_each_item(attribute(generator, "ifs").get(), [&](PyObject* e) { visit(e, inner); });
        });
        for (const char* field : {"elt", "key", "value"})
            if (py::has_attribute(node, field)) visit(attribute(node, field).get(), inner);
        return;
    }
    const py::Object children =
        py::Object::checked(PyObject_CallOneArg(attribute(ast.get(), "iter_child_nodes").get(), node));
    for_each_item(children.get(), [&](PyObject* child) { visit(child, bound); });
}

// The names that `expressions` read and the children do not have: they run
// the source in a namespace that holds only the built-ins. A name bound
// inside an expression (a lambda's parameter, a comprehension's variable)
// counts only where it is bound: in another expression, or outside the
// lambda, the name is read from the namespace.
std::vector<std::string> names_the_children_lack(const std::vector<py::Object>& expressions, const py::Object& ast) {
    std::vector<std::string> read;
    for (const py::Object& e : expressions) note_unbound_reads(e.get(), ast, {}, read);
    const py::Object builtins = import_module("builtins");
    std::vector<std::string> lacking;
    for (const std::string& name : read)
        if (!py::has_attribute(builtins.get(), name.c_str()) &&
            std::find(lacking.begin(), lacking.end(), name) == lacking.end())
            lacking.push_back(name);
    return lacking;
}

// Whether any annotation stands in `statement` (nested definitions
// included).
bool holds_annotations(PyObject* statement, const py::Object& ast) {
    bool found = false;
    for_each_node(statement, ast, [&](PyObject* node) {
        if (found) return;
        if (is_node(node, ast, "arg")) found = attribute(node, "annotation").get() != Py_None;
        else if (is_node(node, ast, "FunctionDef") || is_node(node, ast, "AsyncFunctionDef"))
            found = attribute(node, "returns").get() != Py_None;
        else found = is_node(node, ast, "AnnAssign");
    });
    return found;
}

// Annotations usually name what only the caller's module imports
// (`-> List[float]`). Under this future import they stay text and are never
// evaluated, so they cannot make the definition fail in the children.
constexpr char kLazyAnnotations[] = "from __future__ import annotations\n";

std::string with_lazy_annotations(std::string source, PyObject* statement, const py::Object& ast) {
    if (holds_annotations(statement, ast)) source.insert(0, kLazyAnnotations);
    return source;
}

// 'a', 'b'
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "'" : ", '") + item + "'";
    return out;
}

// The globals of __main__ that the pickle `data` refers to ("__main__.f"):
// a child would look them up in its own __main__, its worker program. Read
// from the pickle's opcodes without loading it: a global is named by the
// GLOBAL or INST argument, or by the two strings pushed (or fetched from the
// memo) just before STACK_GLOBAL.
std::vector<std::string> main_references(PyObject* data) {
    const py::Object genops = attribute(import_module("pickletools").get(), "genops");
    std::vector<std::optional<std::string>> pushed;  // the text of each value pushed, when it is one
    std::vector<std::optional<std::string>> memo;    // MEMOIZE numbers its entries in order
    std::map<int64_t, std::optional<std::string>> put_memo;
    std::vector<std::string> references;
    auto note = [&](const std::string& module, const std::string& name) {
        if (module == "__main__") references.push_back(module + "." + name);
    };
    auto top = [&] { return pushed.empty() ? std::nullopt : pushed.back(); };
    for_each_item(py::Object::checked(PyObject_CallOneArg(genops.get(), data)).get(), [&](PyObject* item) {
        const std::string op = str_of(attribute(PyTuple_GET_ITEM(item, 0), "name").get());
        PyObject* arg = PyTuple_GET_ITEM(item, 1);
        if (op == "SHORT_BINUNICODE" || op == "BINUNICODE" || op == "BINUNICODE8" || op == "UNICODE") {
            pushed.push_back(str_of(arg));
        } else if (op == "MEMOIZE") {
            memo.push_back(top());
        } else if (op == "BINPUT" || op == "LONG_BINPUT" || op == "PUT") {
            put_memo[py::from_python<int64_t>(arg)] = top();
        } else if (op == "BINGET" || op == "LONG_BINGET" || op == "GET") {
            const auto index = py::from_python<int64_t>(arg);
            const auto put = put_memo.find(index);
            pushed.push_back(put != put_memo.end()                               ? put->second
                             : index >= 0 && static_cast<size_t>(index) < memo.size() ? memo[index]
                                                                                      : std::nullopt);
        } else if (op == "GLOBAL" || op == "INST") {
            const std::string text = str_of(arg);  // "module name"
            const size_t space = text.find(' ');
            note(text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1));
            pushed.push_back(std::nullopt);
        } else if (op == "STACK_GLOBAL") {
            if (pushed.size() >= 2 && pushed[pushed.size() - 2] && pushed.back())
                note(*pushed[pushed.size() - 2], *pushed.back());
            pushed.push_back(std::nullopt);
        } else if (op != "PROTO" && op != "FRAME" && op != "STOP") {
            pushed.push_back(std::nullopt);  // some other value; which one does not matter here
        }
    });
    return references;
}

// `object` pickled (none when it cannot be), and the references to
// __main__ it holds, which the children cannot load.
struct Pickled {
    py::Object data;
    std::vector<std::string> main_references;
};

Pickled pickled(PyObject* object) {
    const py::Object dumps = attribute(import_module("pickle").get(), "dumps");
    PyObject* dumped = PyObject_CallOneArg(dumps.get(), object);
    if (!dumped) {
        py::clear_expected({PyExc_Exception});  // whatever pickling raised: it cannot be pickled
        return {};
    }
    Pickled p{py::Object::steal(dumped), {}};
    p.main_references = main_references(p.data.get());
    return p;
}

[[noreturn]] void refuse_unpicklable() {
    throw_value(
        "Cannot serialize the Python function. Please ensure the function can be pickled or provide source code.");
}

// What a pickle refers to that the children cannot load.
std::string unloadable_text(const Pickled& p) {
    return quoted_list(p.main_references) +
           ", which the children cannot load (their __main__ is their worker program)";
}

// A function whose source defines it, but whose definition the children
// could not run: they are sent the function pickled instead when that
// works, the object being the one the caller's module defined (decorators
// applied). Otherwise refused, since running the undecorated source could
// change what the function does.
std::string pickled_instead_of_source(PyObject* function, const std::vector<std::string>& lacking) {
    const Pickled p = pickled(function);
    if (p.data && p.main_references.empty()) return pickle_loader_code(p.data.get());
    const std::string instead_unusable =
        p.data ? "its pickled copy refers to " + unloadable_text(p) : std::string("it cannot be pickled");
    refuse_function("its decorators or default values use " + quoted_list(lacking) +
                        ", which the children do not have (they run its source with only the built-ins), and " +
                        instead_unusable,
                    "define it in a module file that the children can import (see PYTHONPATH), or with "
                    "decorators and default values that use only the built-ins");
}

// The source text as the children run it. Indented source (a function
// defined in an if block, a class or another function) runs inside an
// "if True:" block, which keeps its text, strings included, as written.
// Refused unless it is the one statement that defines the function under a
// name the children call (one not beginning with "_"), with def rather than
// async def, needing no variable of the function it is defined in. When its
// decorators or default values need more than the built-ins, the function
// is sent pickled (or refused). Its annotations are never evaluated.
std::string runnable_source(PyObject* function, std::string source) {
    refuse_methods(function);
    const bool indented = !source.empty() && (source[0] == ' ' || source[0] == '\t');
    if (indented) source.insert(0, "if True:\n");
    const bool lambda = attribute_is(function, "__name__", "<lambda>");
    const py::Object ast = import_module("ast");
    const py::Object statement = sole_statement(source, indented, ast);
    const bool unnamed_lambda = statement && lambda && is_bare_lambda(statement.get(), ast);
    const std::vector<std::string> names = !statement       ? std::vector<std::string>{}
                                           : unnamed_lambda ? std::vector<std::string>{kUnnamedLambda}
                                                            : names_defined_alone(statement.get(), ast);
    refuse_outside_variables(function, names);
    if (names.empty())
        refuse_function(lambda ? "the source line of this lambda holds more than the lambda"
                               : "its source does not define it on its own");
    if (is_node(statement.get(), ast, "AsyncFunctionDef"))
        refuse_function("it is an async def, whose calls give a coroutine instead of the values",
                        "define the function with def (not async def) in a module file");
    // The children call the first name that does not begin with "_".
    if (std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with('_'); }))
        refuse_function("its name '" + names.front() + "' begins with \"_\", and the children call no such name",
                        std::string(kDefInAModule) + ", under a name that does not begin with \"_\"");
    const py::Object definition = definition_of(statement.get(), ast);
    const std::vector<std::string> lacking =
        names_the_children_lack(evaluated_when_defined(definition.get(), ast), ast);
    if (!lacking.empty()) return pickled_instead_of_source(function, lacking);
    if (unnamed_lambda) name_the_lambda(source, statement.get());
    return with_lazy_annotations(std::move(source), statement.get(), ast);
}

// The child's __main__ is its worker program: a function of the caller's
// __main__ without a source file (defined with python -c or at the
// interactive prompt) pickles as a reference the child cannot resolve.
bool from_main_module(PyObject* function) { return attribute_is(function, "__module__", "__main__"); }

// Where a function of __main__ without a source file came from, by the
// file name its code was compiled under.
std::string made_without_file(PyObject* function) {
    const py::Object target = unwrapped(function);
    PyObject* code = PyObject_GetAttrString(target.get(), "__code__");
    if (!code) py::clear_expected({PyExc_AttributeError});
    const py::Object owned = py::Object::steal(code);
    if (!code) return "it has no code object";
    const py::Object file = attribute(code, "co_filename");
    if (!PyUnicode_Check(file.get())) return "its code names no file";
    const std::string name = str_of(file.get());
    if (name == "<stdin>") return "it was defined at the interactive prompt";
    if (name == "<string>") return "it was compiled from a string, by exec or python -c";
    if (name.starts_with('<')) return "it was compiled from " + name;
    return "its code names the file " + text::debug_quoted(name) + ", which cannot be read";
}

bool is_plain_partial(PyObject* function) {
    const py::Object partial = attribute(import_module("functools").get(), "partial");
    return reinterpret_cast<PyObject*>(Py_TYPE(function)) == partial.get();
}

// "{type name}: {text}" of the pending Exception; clears it. Anything else
// pending (KeyboardInterrupt, SystemExit) is raised as it is.
std::string pending_exception_summary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::PythonError{};
    PyObject *type_raw = nullptr, *value_raw = nullptr, *trace_raw = nullptr;
    PyErr_Fetch(&type_raw, &value_raw, &trace_raw);
    PyErr_NormalizeException(&type_raw, &value_raw, &trace_raw);
    const py::Object type_owned = py::Object::steal(type_raw), trace_owned = py::Object::steal(trace_raw);
    const py::Object exc = py::Object::steal(value_raw);
    std::string type = exc ? Py_TYPE(exc.get())->tp_name : "Exception";
    if (const size_t dot = type.rfind('.'); dot != std::string::npos) type.erase(0, dot + 1);
    std::string text = "<exception str() failed>";
    if (exc) {
        if (PyObject* s = PyObject_Str(exc.get())) {
            const py::Object owned = py::Object::steal(s);
            if (const char* u = PyUnicode_AsUTF8(s)) text = u;
            else py::clear_expected({PyExc_Exception});
        } else {
            py::clear_expected({PyExc_Exception});
        }
    }
    return type + ": " + text;
}

// The partial's bound values, pickled once for the run: they go with each
// child's first request and are unpickled there once (bound_values in the
// child programs), not with every task.
std::string bound_values_pickle(PyObject* partial) {
    const py::Object bound = py::Object::checked(
        PyTuple_Pack(2, attribute(partial, "args").get(), attribute(partial, "keywords").get()));
    const Pickled p = pickled(bound.get());
    if (!p.data) refuse_unpicklable();
    if (!p.main_references.empty())
        refuse_function("the values that functools.partial binds refer to " + unloadable_text(p),
                        "bind values of the built-in types, or of a module the children can import");
    char* data = nullptr;
    Py_ssize_t size = 0;
    py::check_status(PyBytes_AsStringAndSize(p.data.get(), &data, &size));
    if (static_cast<size_t>(size) > parallel::kMaxBoundValuesBytes)
        throw_value("the values that functools.partial binds pickle to " + std::to_string(size) +
                    " bytes, and a child takes at most " + std::to_string(parallel::kMaxBoundValuesBytes) +
                    "; bind a path or a key the function reads its data by");
    return std::string(data, static_cast<size_t>(size));
}

// functools.partial(f, *args, **keywords): the children get f as
// `function_text` gives it, run in a namespace of its own, and the bound
// values once; `user_function` is the partial made of them. (A subclass of
// partial may change the call, so it is not taken apart.)
FunctionCode partial_code(PyObject* partial, const std::string& function_text) {
    const py::Object code_text = py::Object::checked(
        PyUnicode_FromStringAndSize(function_text.data(), static_cast<Py_ssize_t>(function_text.size())));
    const py::Object quoted_code = py::Object::checked(PyObject_Repr(code_text.get()));
    std::string text = "\nimport functools as _functools\n"
                       "_namespace = {'__builtins__': __builtins__}\n"
                       "exec(" + str_of(quoted_code.get()) + ", _namespace)\n"
                       // The name the children would call: the first public callable.
                       "_function = next(value for name, value in _namespace.items()\n"
                       "                 if callable(value) and not name.startswith('_'))\n"
                       "_arguments, _keywords = _bound_values()\n"
                       "user_function = _functools.partial(_function, *_arguments, **_keywords)\n";
    return {std::move(text), bound_values_pickle(partial)};
}

// The pickle of `function` (ValueError "Cannot pickle the Python function:
// {type}: {text}" when it cannot be pickled), refused when it refers to
// __main__.
std::string pickle_for_the_children(PyObject* function) {
    const py::Object dumps = attribute(import_module("pickle").get(), "dumps");
    PyObject* dumped = PyObject_CallOneArg(dumps.get(), function);
    if (!dumped) throw_value("Cannot pickle the Python function: " + pending_exception_summary());
    const py::Object data = py::Object::steal(dumped);
    const Pickled p{data, main_references(data.get())};
    if (!p.main_references.empty())
        refuse_function("its pickled copy refers to " + unloadable_text(p),
                        "define the function in a module file that the children can import (see PYTHONPATH)");
    return pickle_loader_code(data.get());
}

}  // namespace

FunctionCode extract_python_function_code(PyObject* function) {
    if (is_plain_partial(function))
        return partial_code(function, extract_python_function_code(attribute(function, "func").get()).text);
    py::Object inspect = import_module("inspect");
    if (PyObject* src = PyObject_CallOneArg(attribute(inspect.get(), "getsource").get(), function)) {
        py::Object source = py::Object::steal(src);
        if (!PyUnicode_Check(source.get())) py::throw_cannot_convert(source.get(), "PyString");
        return {runnable_source(function, str_of(source.get())), {}};
    }
    // No source (inspect's OSError, or TypeError for a built-in); a stop, or
    // any other failure inside inspect, is raised.
    py::clear_expected({PyExc_OSError, PyExc_TypeError});
    if (from_main_module(function)) refuse_function("it has no source file (" + made_without_file(function) + ")");
    // No source (a built-in, a function made by exec): sent pickled.
    const Pickled p = pickled(function);
    if (!p.data) refuse_unpicklable();
    if (!p.main_references.empty())
        refuse_function("it has no source file, and its pickled copy refers to " + unloadable_text(p));
    return {pickle_loader_code(p.data.get()), {}};
}

FunctionCode pickled_function_code(PyObject* function) {
    if (is_plain_partial(function))
        return partial_code(function, pickle_for_the_children(attribute(function, "func").get()));
    return {pickle_for_the_children(function), {}};
}

std::string pickle_loader_code(PyObject* pickled) {
    std::string out = "\nimport pickle\nimport base64\n_func_data = base64.b64decode('";
    out.append(base64_text(pickled)).append("')\nuser_function = pickle.loads(_func_data)\n");
    return out;
}

void require_task_function(PyObject* function, int arguments, const char* call_text) {
    if (!PyCallable_Check(function))
        throw_type(std::string("python_function must be callable, got ") + Py_TYPE(function)->tp_name);
    py::Object inspect = import_module("inspect");
    PyObject* signature = PyObject_CallOneArg(
        py::Object::checked(PyObject_GetAttrString(inspect.get(), "signature")).get(), function);
    if (!signature) {
        // Builtins without a readable signature (ValueError) and callables
        // inspect does not support (TypeError) are taken as they are.
        py::clear_expected({PyExc_ValueError, PyExc_TypeError});
        return;
    }
    py::Object sig = py::Object::steal(signature);
    py::Object bind = py::Object::checked(PyObject_GetAttrString(sig.get(), "bind"));
    py::Object placeholders = py::Object::checked(PyTuple_New(arguments));
    for (int i = 0; i < arguments; ++i) {
        Py_INCREF(Py_None);
        PyTuple_SET_ITEM(placeholders.get(), i, Py_None);
    }
    PyObject* bound = PyObject_Call(bind.get(), placeholders.get(), nullptr);
    if (bound) {
        Py_DECREF(bound);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::PythonError{};
    const std::string reason = py::fetch_error_text();
    throw_type(std::string("python_function cannot be called as ") + call_text + ": " + reason);
}

}  // namespace korvanta::entries
