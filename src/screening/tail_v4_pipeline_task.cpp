#include "screening/tail_v4_pipeline_task.hpp"

#include <chrono>

namespace korvanta::screening {

namespace {

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int32_t timestamp_ns_to_date_key(int64_t ns) {
    using namespace std::chrono;
    const int64_t days = floor_div(floor_div(ns, 1'000'000'000), 86'400);
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    return static_cast<int32_t>(static_cast<int>(ymd.year()) * 10000 + month * 100 + day);
}

}  // namespace korvanta::screening
