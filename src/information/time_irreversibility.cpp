/*
 * Measures how far a series differs from its own time reversal, using the rank order of values in
 * sliding windows of length m. window_indices maps each window to a number in 0 .. m! - 1; the
 * static side compares how often a pattern and its mirror occur, while the transfer side passes
 * the number sequence to count_transitions and compares each step's flow with its opposite.
 * static_simple skips the numbering and counts patterns in a hash map, so its m has no upper
 * bound. The static and transfer functions check m and the data length first, because the window
 * count is an unsigned difference.
 */
#include "information/time_irreversibility.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "error.hpp"

namespace korvanta::time_irreversibility {

namespace {

// m! patterns (and m! x m! transfer matrices) must fit in memory.
constexpr uint64_t kMaxStaticM = 10;
constexpr uint64_t kMaxTransferM = 7;
// Both sorts are stable and agree on ordinary values, but NaN makes the comparison inconsistent,
// so for such windows this limit can affect the resulting pattern.
constexpr size_t kInsertionSortLimit = 20;

bool less(double a, double b) { return a < b; }  // false whenever NaN is involved

// Sorts positions, not values: idx holds indices into w, and tmp must be at least as long as idx.
// The right half goes first only when strictly less, so equal values keep their order.
void merge_sort(std::span<const double> w, std::span<uint32_t> idx, std::span<uint32_t> tmp) {
    const size_t n = idx.size();
    if (n < 2) return;
    const size_t mid = n / 2;
    merge_sort(w, idx.first(mid), tmp.first(mid));
    merge_sort(w, idx.subspan(mid), tmp.subspan(mid));
    size_t i = 0, j = mid, o = 0;
    while (i < mid && j < n) tmp[o++] = less(w[idx[j]], w[idx[i]]) ? idx[j++] : idx[i++];
    while (i < mid) tmp[o++] = idx[i++];
    while (j < n) tmp[o++] = idx[j++];
    std::copy(tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(n), idx.begin());
}

uint64_t factorial(uint64_t m) {
    uint64_t f = 1;
    for (uint64_t i = 2; i <= m; ++i) f *= i;
    return f;
}

// The lower bound also keeps log(m!) above 0, which static_detailed divides by. static_simple
// passes UINT64_MAX to switch the upper bound off.
void check_m(uint64_t m, uint64_t bound) {
    if (m < 2) throw_value("嵌入维度m必须大于等于2");
    if (m > bound) throw_value("嵌入维度m过大");
}

// Without NaN the stable order is the order of (value, position), and the
// Lehmer code follows from one comparison per pair: the entry of position e
// sits at rank(e) and has inv(e) earlier positions with greater values.
uint64_t index_without_nan(const double* w, size_t m, const uint64_t* factorials) {
    // The arrays limit m to kMaxStaticM. Values {3, 1, 2} give rank {2, 0, 1} and inv {0, 1, 1},
    // so index = 1 * 2! + 1 * 1! = 3, the same as pattern_index of their pattern {2, 3, 1}. A tie
    // counts as not greater, so the earlier position ranks first.
    uint32_t rank[kMaxStaticM] = {}, inv[kMaxStaticM] = {};
    for (size_t a = 0; a < m; ++a)
        for (size_t b = a + 1; b < m; ++b) {
            const uint32_t greater = w[a] > w[b];
            rank[a] += greater;
            rank[b] += 1 - greater;
            inv[b] += greater;
        }
    uint64_t index = 0;
    for (size_t e = 0; e < m; ++e) index += inv[e] * factorials[m - 1 - rank[e]];
    return index;
}

// The pattern index of every window t = 0 .. n - m (m <= 10, so 10! fits).
std::vector<uint32_t> window_indices(std::span<const double> data, uint64_t m) {
    const size_t windows = data.size() - m + 1;
    std::vector<uint32_t> out(windows);
    if (std::none_of(data.begin(), data.end(), [](double v) { return std::isnan(v); })) {
        uint64_t factorials[kMaxStaticM];
        for (uint64_t i = 0; i < m; ++i) factorials[i] = factorial(i);
        for (size_t t = 0; t < windows; ++t) out[t] = static_cast<uint32_t>(index_without_nan(data.data() + t, m, factorials));
        return out;
    }
    std::vector<uint32_t> pattern(m), scratch(m);
    for (size_t t = 0; t < windows; ++t) {
        calculate_permutation_pattern(data.subspan(t, m), pattern, scratch);
        out[t] = static_cast<uint32_t>(pattern_index(pattern));
    }
    return out;
}

// Sparse transition counts (a, b) -> C[a][b], sorted by (a, b).
struct Transitions {
    // Sorted and unique, with counts[i] belonging to keys[i]; the binary search in count() relies
    // on this.
    std::vector<std::pair<uint64_t, uint64_t>> keys;  // (a, b)
    std::vector<uint64_t> counts;
    // Counts departures only, so a state seen just in the last window has 0 here.
    std::vector<uint64_t> row_sums;                    // r_a per state
    double total = 0;                                  // Σ r = N - 1

    uint64_t count(uint64_t a, uint64_t b) const {
        auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(a, b));
        return it != keys.end() && *it == std::make_pair(a, b) ? counts[static_cast<size_t>(it - keys.begin())] : 0;
    }
    double pi(uint64_t a) const { return total > 0 ? static_cast<double>(row_sums[a]) / total : 0.0; }
    double t(uint64_t a, uint64_t b) const {
        const uint64_t r = row_sums[a];
        return r == 0 ? 0.0 : static_cast<double>(count(a, b)) / static_cast<double>(r);
    }
    // In exact arithmetic this is count / total, the share of steps going from a to b: 2 of 4
    // departures among 10 steps give 0.4 * 0.5 = 0.2.
    double flow(uint64_t a, uint64_t b) const { return pi(a) * t(a, b); }
};

// States must be below catalogue, as they index row_sums. Sorting puts equal steps side by side,
// and each run becomes one key. States 0, 1, 0, 1 give (0, 1) twice and (1, 0) once, with row sums
// 2 and 1 and total 3.
Transitions count_transitions(std::span<const uint32_t> states, uint64_t catalogue) {
    Transitions tr;
    tr.row_sums.assign(catalogue, 0);
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (size_t t = 1; t < states.size(); ++t) all.emplace_back(states[t - 1], states[t]);
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j] == all[i]) ++j;
        tr.keys.push_back(all[i]);
        tr.counts.push_back(j - i);
        tr.row_sums[all[i].first] += j - i;
        i = j;
    }
    tr.total = static_cast<double>(all.size());
    return tr;
}

// 0.5 * Σ |F[a][b] - F[b][a]| in (a, b) order over the pairs where either
// flow is nonzero (the zero terms add nothing); `active_only` keeps the pairs
// of states with outgoing transitions.
double flow_imbalance(const Transitions& tr, bool active_only) {
    // Adding the reversed keys brings in steps whose opposite never occurs. Both (a, b) and (b, a)
    // are then summed, hence the factor 0.5: flows 2/3 and 1/3 give 0.5 * (1/3 + 1/3) = 1/3.
    std::vector<std::pair<uint64_t, uint64_t>> pairs = tr.keys;
    for (const auto& [a, b] : tr.keys) pairs.emplace_back(b, a);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    double sum = 0.0;
    for (const auto& [a, b] : pairs) {
        // For the state sequence 0, 1, state 1 has no departures: the result is 0 with active_only
        // and 1 without it.
        if (active_only && (tr.row_sums[a] == 0 || tr.row_sums[b] == 0)) continue;
        sum += std::abs(tr.flow(a, b) - tr.flow(b, a));
    }
    return 0.5 * sum;
}

}  // namespace

void calculate_permutation_pattern(std::span<const double> w, std::span<uint32_t> pattern,
                                   std::span<uint32_t> scratch) {
    const size_t m = w.size();
    for (size_t i = 0; i < m; ++i) pattern[i] = static_cast<uint32_t>(i);
    if (m <= kInsertionSortLimit) {
        for (size_t i = 1; i < m; ++i) {
            const uint32_t v = pattern[i];
            size_t j = i;
            for (; j > 0 && less(w[v], w[pattern[j - 1]]); --j) pattern[j] = pattern[j - 1];
            pattern[j] = v;
        }
    } else {
        merge_sort(w, pattern, scratch);
    }
    // static_simple depends on this 1-based form when it mirrors a pattern with m + 1 - p.
    for (auto& p : pattern) ++p;
}

uint64_t pattern_index(std::span<const uint32_t> pattern) {
    // Lehmer code: for each entry the later entries smaller than it, in
    // factorial base.
    const size_t m = pattern.size();
    // Built up in mixed radix: {2, 3, 1} gives 1, then 1 * 2 + 1 = 3, then 3 * 1 + 0 = 3. The
    // result fits 64 bits up to m = 20.
    uint64_t index = 0;
    for (size_t i = 0; i < m; ++i) {
        uint64_t smaller_later = 0;
        for (size_t j = i + 1; j < m; ++j) smaller_later += pattern[j] < pattern[i];
        index = index * (m - i) + smaller_later;
    }
    return index;
}

double static_simple(std::span<const double> data, uint64_t m) {
    check_m(m, UINT64_MAX);
    if (data.size() < m) return std::nan("");
    const size_t windows = data.size() - m + 1;
    boost::unordered_flat_map<std::string, size_t> counts;
    std::vector<uint32_t> pattern(m), scratch(m);
    for (size_t t = 0; t < windows; ++t) {
        calculate_permutation_pattern(data.subspan(t, m), pattern, scratch);
        ++counts[std::string(reinterpret_cast<const char*>(pattern.data()), m * sizeof(uint32_t))];
    }
    const double n = static_cast<double>(windows);
    double sum = 0.0;
    std::vector<uint32_t> reversed(m);
    for (const auto& [key, count] : counts) {
        const auto* p = reinterpret_cast<const uint32_t*>(key.data());
        // {2, 3, 1} becomes {2, 1, 3}, the pattern of the same window read backwards when it has
        // no ties or NaN.
        for (size_t i = 0; i < m; ++i) reversed[i] = static_cast<uint32_t>(m + 1) - p[i];
        auto it = counts.find(std::string(reinterpret_cast<const char*>(reversed.data()), m * sizeof(uint32_t)));
        const double reverse_count = it == counts.end() ? 0.0 : static_cast<double>(it->second);
        sum += std::abs(static_cast<double>(count) / n - reverse_count / n);
    }
    return 0.5 * sum;
}

StaticDetailed static_detailed(std::span<const double> data, uint64_t m) {
    check_m(m, kMaxStaticM);
    if (data.size() < m) throw_value("数据长度必须大于等于嵌入维度m");
    const uint64_t catalogue = factorial(m);
    const auto indices = window_indices(data, m);
    const double n = static_cast<double>(indices.size());
    std::vector<uint64_t> counts(catalogue, 0);
    for (uint32_t k : indices) ++counts[k];
    StaticDetailed out;
    auto& p = out.pattern_frequency_all;
    p.resize(catalogue);
    for (uint64_t k = 0; k < catalogue; ++k) p[k] = static_cast<double>(counts[k]) / n;
    // The reversed pattern m + 1 - σ reverses the lexicographic order.
    auto q = [&](uint64_t k) { return p[catalogue - 1 - k]; };
    double distance = 0.0, entropy = 0.0, kl = 0.0;
    bool kl_infinite = false;
    for (uint64_t k = 0; k < catalogue; ++k) {
        // For m = 3, index 3 ({2, 3, 1}) pairs with 6 - 1 - 3 = 2 ({2, 1, 3}). The loop meets such
        // a pair from both sides, hence the factor 0.5 on distance.
        distance += std::abs(p[k] - q(k));
        if (p[k] > 0) {
            entropy -= p[k] * std::log(p[k]);
            // A pattern that occurs while its mirror doesn't makes the divergence infinite; the
            // flag keeps the division by 0 out of the sum.
            if (!kl_infinite) {
                if (q(k) > 0) kl += p[k] * std::log(p[k] / q(k));
                else kl_infinite = true;
            }
        } else {
            ++out.forbidden_count;
        }
    }
    out.i_ord = 0.5 * distance;
    out.permutation_entropy = entropy;
    out.normalized_permutation_entropy = entropy / std::log(static_cast<double>(catalogue));
    out.forbidden_ratio = static_cast<double>(out.forbidden_count) / static_cast<double>(catalogue);
    out.kl_divergence = kl_infinite ? INFINITY : kl;
    // Each per-position array is written once: NaN up to the first window end,
    // then one value per window.
    const size_t len = data.size();
    for (auto* v : {&out.local_irreversibility, &out.local_irreversibility_signed, &out.relative_bias,
                    &out.pattern_frequencies}) {
        // The m - 1 NaN entries and one value per window add up to len, so the push_back calls
        // below don't reallocate, and window t lands on its last data point, t + m - 1.
        v->reserve(len);
        v->assign(static_cast<size_t>(m - 1), NAN);
    }
    for (uint32_t k : indices) {
        const double pk = p[k], qk = q(k);
        out.local_irreversibility.push_back(std::abs(pk - qk));
        out.local_irreversibility_signed.push_back(pk - qk);
        // 0 means balance and 0.5 a mirror that never occurs; pk = 0.3 and qk = 0.1 give 0.25.
        out.relative_bias.push_back(pk + qk > 0 ? pk / (pk + qk) - 0.5 : 0.0);
        out.pattern_frequencies.push_back(pk);
    }
    return out;
}

double transfer_simple(std::span<const double> data, uint64_t m) {
    check_m(m, kMaxTransferM);
    if (data.size() < m) return std::nan("");
    const auto states = window_indices(data, m);
    return flow_imbalance(count_transitions(states, factorial(m)), true);
}

TransferDetailed transfer_detailed(std::span<const double> data, uint64_t m) {
    check_m(m, kMaxTransferM);
    if (data.size() < m) throw_value("数据长度必须大于等于嵌入维度m");
    const uint64_t catalogue = factorial(m);
    const auto states = window_indices(data, m);
    const Transitions tr = count_transitions(states, catalogue);
    TransferDetailed out;
    out.states = catalogue;
    out.i_trans = flow_imbalance(tr, false);
    out.stationary_distribution.resize(catalogue);
    for (uint64_t a = 0; a < catalogue; ++a) out.stationary_distribution[a] = tr.pi(a);
    out.transition_matrix.assign(catalogue * catalogue, 0.0);
    for (size_t i = 0; i < tr.keys.size(); ++i) {
        const auto [a, b] = tr.keys[i];
        out.transition_matrix[a * catalogue + b] = tr.t(a, b);
    }
    // Entropy rate: rows in state order, entries in column order.
    double rate = 0.0;
    // Sorted keys keep a state's entries together. The inner loop advances i, so the outer one has
    // no step of its own. Stored counts are at least 1, so log(t) is finite.
    for (size_t i = 0; i < tr.keys.size();) {
        const uint64_t a = tr.keys[i].first;
        double row = 0.0;
        for (; i < tr.keys.size() && tr.keys[i].first == a; ++i) {
            const double t = tr.t(a, tr.keys[i].second);
            row += t * std::log(t);
        }
        rate += tr.pi(a) * -row;
    }
    out.entropy_rate = rate;
    // The step from window t to t + 1 is complete at data point t + m, so the first m entries stay
    // NaN. With 5 values and m = 3, two steps fill entries 3 and 4.
    out.flow_differences.assign(data.size(), NAN);
    out.flow_direction.assign(data.size(), NAN);
    for (size_t t = 0; t + 1 < states.size(); ++t) {
        const uint64_t a = states[t], b = states[t + 1];
        const double d = tr.flow(a, b) - tr.flow(b, a);
        out.flow_differences[t + m] = std::abs(d);
        out.flow_direction[t + m] = d;
    }
    return out;
}

}  // namespace korvanta::time_irreversibility
