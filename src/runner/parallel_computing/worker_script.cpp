/*
 * Assembles the Python source that child processes run, by replacing mark lines in embedded
 * scripts with shared helper text and a time-out.
 */
#include "runner/parallel_computing/worker_script.hpp"

#include "core/text_template.hpp"
#include "embedded/runner/parallel_computing/bound_values.py.hpp"
#include "embedded/runner/parallel_computing/child_common.py.hpp"
#include "embedded/runner/parallel_computing/persistent_worker.py.hpp"

namespace korvanta::parallel {

const std::string_view kChildCommonPy = embedded::child_common_py;
const std::string_view kBoundValuesPy = embedded::bound_values_py;

std::string with_bound_values_helper(std::string_view script) {
    return text::fill_template(script, kBoundValuesMark, kBoundValuesPy);
}

std::string with_child_common(std::string_view script) {
    // The common text goes in first because it carries a bound-values mark of its own; filled the
    // other way round, that mark would stay in the script.
    return with_bound_values_helper(text::fill_template(script, kChildCommonMark, kChildCommonPy));
}

std::string persistent_worker_script(uint64_t task_timeout_seconds) {
    return text::fill_template(with_child_common(embedded::persistent_worker_py), "{TIMEOUT}",
                               std::to_string(task_timeout_seconds));
}

}  // namespace korvanta::parallel
