/*
 * Parses a text signature into an ordered parameter list and binds the arguments of a call to it.
 * Signature::parse finds the closing bracket, splits the list at top-level commas and records how
 * each parameter may be passed. The Args constructor then fills one slot per parameter, in the
 * same order: positional values first, then keywords, then a check for gaps. Slots hold borrowed
 * pointers and Args keeps a reference to its Signature, so both the call's arguments and the
 * Signature must outlive it.
 */
#include "py/args.hpp"

#include <cstring>

namespace korvanta::py {
namespace {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Splits a parameter list at top-level commas (defaults may hold brackets
// and quoted text).
std::vector<std::string> split_params(std::string_view list) {
    // Brackets and quotes hide their commas: "a, b=(1, 2), c=','" gives "a", "b=(1, 2)" and
    // "c=','".
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (quote) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // quoted text.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            out.push_back(trim(list.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The tail is kept only when it has text, so an empty list gives no items and a trailing comma
    // adds none.
    std::string last = trim(list.substr(start));
    if (!last.empty()) out.push_back(last);
    return out;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& message) { throw Error(ErrorKind::Type, message); }

}  // namespace

Signature Signature::parse(std::string_view doc) {
    const size_t open = doc.find('(');
    const size_t line_end = doc.find('\n');
    // The bracket must open on the first line; one found further down belongs to the prose of the
    // docstring.
    if (open == std::string_view::npos || (line_end != std::string_view::npos && open > line_end))
        throw_internal("malformed text signature: " + std::string(doc.substr(0, line_end)));
    Signature sig;
    sig.function = std::string(doc.substr(0, open));
    // The scan starts on the opening bracket, which raises depth to 1, so the bracket that brings
    // it back to 0 closes the list. Brackets inside defaults or quotes do not end it early.
    int depth = 0;
    size_t close = std::string_view::npos;
    char quote = 0;
    for (size_t i = open; i < doc.size(); ++i) {
        const char c = doc[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
            close = i;
            break;
        }
    }
    if (close == std::string_view::npos) throw_internal("unterminated text signature");
    bool keyword_only = false;
    // For "f(a, b=(1, 2), *, c=None)" this yields a, an optional b and an optional keyword-only c,
    // with max_positional 2.
    for (const std::string& item : split_params(doc.substr(open + 1, close - open - 1))) {
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        if (item == "/") {
            // The slash applies backwards, to the parameters already read.
            for (auto& p : sig.params) p.positional_only = true;
            continue;
        }
        // Only the presence of "=" matters; the default's text is dropped. Without one, find
        // returns npos and substr takes the whole item as the name.
        const size_t eq = item.find('=');
        Parameter p;
        p.name = trim(std::string_view(item).substr(0, eq));
        p.optional = eq != std::string::npos;
        p.keyword_only = keyword_only;
        // Variadic forms such as *args and **kwargs are refused, because a slot holds a single
        // object.
        if (p.name.empty() || p.name[0] == '*') throw_internal("unsupported parameter: " + item);
        sig.params.push_back(std::move(p));
        // Keyword-only parameters come after the star, so the first max_positional entries of
        // params are the ones that accept positional values.
        if (!keyword_only) ++sig.max_positional;
    }
    return sig;
}

int Signature::index_of(std::string_view name) const {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return -1;
}

Args::Args(const Signature& sig, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig), slots_(sig.params.size(), nullptr) {
    const size_t npos = static_cast<size_t>(nargs);
    // This check must precede the copy into slots_, which relies on npos not exceeding the number
    // of positional parameters. With one required and one optional parameter, three values report
    // "takes from 1 to 2 positional arguments but 3 were given".
    if (npos > sig.max_positional) {
        size_t required = 0;
        for (size_t i = 0; i < sig.max_positional; ++i) required += !sig.params[i].optional;
        std::string takes;
        if (sig.max_positional == 0) takes = "takes 0 positional arguments";
        else if (required == sig.max_positional)
            takes = "takes " + std::to_string(required) + " positional argument" + (required == 1 ? "" : "s");
        else
            takes = "takes from " + std::to_string(required) + " to " + std::to_string(sig.max_positional) +
                    " positional arguments";
        type_error(sig.function + "() " + takes + " but " + std::to_string(npos) +
                   (npos == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < npos; ++i) slots_[i] = argv[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t len = 0;
        const char* name = check_utf8(key, &len);
        const std::string_view kw(name, static_cast<size_t>(len));
        const int idx = sig.index_of(kw);
        // A positional-only parameter passed by name is reported like an unknown keyword.
        if (idx < 0 || sig.params[idx].positional_only)
            type_error(sig.function + "() got an unexpected keyword argument '" + std::string(kw) + "'");
        // A filled slot means the parameter already got a value, by position or by an earlier
        // keyword.
        if (slots_[idx]) type_error(sig.function + "() got multiple values for argument '" + std::string(kw) + "'");
        // Keyword values follow the positional ones in argv, in the order of kwnames.
        slots_[idx] = argv[nargs + k];
    }

    std::vector<std::string> missing_positional, missing_keyword;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Parameter& p = sig.params[i];
        // An omitted optional parameter keeps its nullptr, which the get methods read as "left
        // out".
        if (slots_[i] || p.optional) continue;
        (p.keyword_only ? missing_keyword : missing_positional).push_back(p.name);
    }
    // Missing positional parameters are reported first; missing keyword-only ones are named only
    // when no positional one is missing.
    if (!missing_positional.empty())
        type_error(sig.function + "() missing " + std::to_string(missing_positional.size()) +
                   " required positional argument" + (missing_positional.size() == 1 ? "" : "s") + ": " +
                   quoted_list(missing_positional));
    if (!missing_keyword.empty())
        type_error(sig.function + "() missing " + std::to_string(missing_keyword.size()) +
                   " required keyword argument" + (missing_keyword.size() == 1 ? "" : "s") + ": " +
                   quoted_list(missing_keyword));
}

// A name absent from the signature is a mistake in the implementing function, not in the caller's
// arguments, so it raises the internal error instead of a TypeError.
size_t Args::slot(std::string_view name) const {
    const int idx = sig_.index_of(name);
    if (idx < 0) throw_internal(sig_.function + "() reads an undeclared parameter '" + std::string(name) + "'");
    return static_cast<size_t>(idx);
}

void Args::prefix_pending_type_error(std::string_view name) {
    // Needs a pending exception. Other kinds are left untouched, and the caller rethrows in either
    // case.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    const std::string text = fetch_error_text();
    const std::string message = "argument '" + std::string(name) + "': " + text;
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace korvanta::py
