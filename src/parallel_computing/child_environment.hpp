// Environment of the runners' worker children.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/pool.hpp"

namespace korvanta::parallel {

// The eight thread-count variables set to "1", so that numeric libraries in
// a child use one thread each (the children run in parallel already).
inline const std::vector<std::pair<std::string, std::string>>& single_thread_environment() {
    static const std::vector<std::pair<std::string, std::string>> env = {
        {"OMP_NUM_THREADS", "1"},     {"OPENBLAS_NUM_THREADS", "1"},   {"MKL_NUM_THREADS", "1"},
        {"NUMEXPR_NUM_THREADS", "1"}, {"VECLIB_MAXIMUM_THREADS", "1"}, {"BLIS_NUM_THREADS", "1"},
        {"POLARS_MAX_THREADS", "1"},  {pool::kThreadCountVariable, "1"},
    };
    return env;
}

}  // namespace korvanta::parallel
