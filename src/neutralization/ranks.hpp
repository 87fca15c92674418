// The two cross-sectional rank rules of the factor kernels.
//
// Ordinal ranks (the neutralisations): 1 ... m by ascending value, equal
// values in position order. Average ranks (the back-test and the rank-roll):
// equal values share the mean of their 1-based places.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace korvanta::neutralization {

// ranks[i] = ordinal rank of values[i]; values hold no NaN. `order` is
// scratch, reused between calls.
inline void ordinal_ranks(std::span<const double> values, std::span<double> ranks, std::vector<uint32_t>& order) {
    order.resize(values.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
    for (size_t p = 0; p < order.size(); ++p) ranks[order[p]] = static_cast<double>(p + 1);
}

// Walks [first, last), sorted ascending by key(element) with NaN keys last,
// up to the first NaN key, in runs of equal keys (floating-point equality,
// so -0.0 and +0.0 tie). Only elements with counted(element) take places:
// a run with c > 0 of them, after b counted elements, gets the average rank
// (2b + c + 1) / 2 and visit(run_first, run_last, rank) is called; a run
// without counted elements is skipped. Returns the number of counted
// elements walked.
template <class It, class Key, class Counted, class Visit>
size_t for_each_average_rank_run(It first, It last, Key key, Counted counted, Visit visit) {
    size_t before = 0;
    It run = first;
    while (run != last) {
        const auto value = key(*run);
        if (std::isnan(value)) break;
        It end = run;
        size_t c = 0;
        while (end != last && key(*end) == value) {
            c += counted(*end) ? 1 : 0;
            ++end;
        }
        if (c > 0) {
            const double rank = (2.0 * static_cast<double>(before) + static_cast<double>(c) + 1.0) / 2.0;
            visit(run, end, rank);
            before += c;
        }
        run = end;
    }
    return before;
}

}  // namespace korvanta::neutralization
