// The interpreter started as every worker child.
#pragma once

#include <string>

namespace korvanta::parallel {

// PYTHON_INTERPRETER (when the path exists), {CONDA_PREFIX}/bin/python,
// {VIRTUAL_ENV}/bin/python, "python3" when `which python3` succeeds, else
// "python". Never fails.
std::string detect_python_interpreter();

}  // namespace korvanta::parallel
