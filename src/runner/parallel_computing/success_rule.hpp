// When a run's failed tasks are stored, and when they fail the call: one
// rule for the queue runner, the date-only runner and the factor pipeline.
//
// A run in which nothing has ever succeeded (no row its backup or store
// holds has a value, and no task of this call succeeded) is a set-up
// mistake, most often: no data found, a wrong path, codes with their
// suffix. It stores nothing and the call raises, so that the rerun with the
// mistake mended computes every task. Once anything has succeeded, stored
// before or in this call, the run works: a failed task is stored as any
// other row (NaN values; a failed date leaves none) and counted done, and
// the call ends as usual with its failures on its end-of-run lines. So a
// resume whose remaining tasks all fail still completes.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace korvanta::parallel {

class SuccessRule {
public:
    SuccessRule() = default;
    // `success_stored`: the backup or store already holds a success.
    explicit SuccessRule(bool success_stored) : success_stored_(success_stored) {}

    bool success_stored() const { return success_stored_; }
    // Whether failures are stored now, once `succeeded` tasks of this call
    // have succeeded; before that they are held back.
    bool run_works(uint64_t succeeded) const { return success_stored_ || succeeded > 0; }
    // Whether the call fails for its failures: `failed` of its tasks failed
    // and nothing has ever succeeded.
    bool nothing_ever_succeeded(uint64_t failed, uint64_t succeeded) const {
        return failed > 0 && !run_works(succeeded);
    }

private:
    bool success_stored_ = false;
};

// Whether a stored row is a success: a failed task's row is NaN throughout,
// so one value that is not NaN tells a success. A row without values (a run
// of no factors) counts as one: no failure row is stored before a success.
inline bool row_holds_success(std::span<const float> values) {
    if (values.empty()) return true;
    for (const float v : values)
        if (!std::isnan(v)) return true;
    return false;
}

// Whether the backup file holds a success (`row_holds_success`), read as a
// resume reads it and only as far as the first one. A missing or empty file,
// and one a run could not append to (not version 4), hold none. Damage is
// the readers' error. `stopped` (none: the read goes on) is asked before each
// window of records; once it says yes, the read throws backup::ReadStopped.
bool backup_holds_success(const std::string& backup_file, const std::function<bool()>& stopped = {});

}  // namespace korvanta::parallel
