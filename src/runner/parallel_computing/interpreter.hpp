// The interpreter started as every worker child.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanta::parallel {

// PYTHON_INTERPRETER (when the path exists), {CONDA_PREFIX}/bin/python,
// {VIRTUAL_ENV}/bin/python, "python3" when `which python3` succeeds, else
// "python". Never fails.
std::string detect_python_interpreter();

// How to go on when the children's interpreter cannot run them: "set
// PYTHON_INTERPRETER to an interpreter with {packages} (this process's own
// interpreter is {own})", without the part in brackets when `own` is empty
// (an embedded interpreter may not know its program), and naming a
// PYTHON_INTERPRETER that was passed over because its path does not exist.
std::string interpreter_advice(const std::string& packages, const std::string& own);

// The children read requests of at most 100 MiB; the bound values of a
// partial travel in a child's first request, beside its other keys.
inline constexpr size_t kMaxBoundValuesBytes = 99u << 20;

// `request` (an encoded msgpack map of fewer than 15 entries) with the
// entry "bound_values": bin(`bound_values`) added, as a child's first request
// carries it.
std::string with_bound_values(std::string request, std::string_view bound_values);

}  // namespace korvanta::parallel
