// Python-facing readers of backup files that other entries reuse.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "py/binding.hpp"

namespace korvanta::entries {

// The stored results of a backup: None for a missing file, a float64 array
// of shape (rows, n + 3) for files of versions 1 to 4, the result dict for
// a legacy backup. Raises the readers' Python exceptions.
py::Object read_backup_results_with_filter(const std::string& backup_file,
                                           const std::optional<std::vector<int64_t>>& dates,
                                           const std::optional<std::vector<std::string>>& codes);

}  // namespace korvanta::entries
