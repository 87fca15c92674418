// Everything a Python entry file needs of the binding layer.
#pragma once

#include "py/args.hpp"
#include "py/array.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/function.hpp"
#include "py/object.hpp"
