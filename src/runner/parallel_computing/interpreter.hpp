// The interpreter started as every worker child.
#pragma once

#include <string>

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

}  // namespace korvanta::parallel
