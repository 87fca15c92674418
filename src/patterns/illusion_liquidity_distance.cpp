#include "patterns/illusion_liquidity_distance.hpp"

#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::patterns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRidge = 1e-8;

using Mat3 = std::array<double, 9>;  // row-major

// Inlined into the scorers, so that the distances of successive windows overlap.
inline Distance mahalanobis_inline(const Row3& v, const Mat3& g) {
    double diag = 0.0;
    for (size_t k = 0; k < 3; ++k) diag += v[k] * v[k] / (g[k * 4] + 1e-15);
    const double diagonal = std::sqrt(diag);
    const double det = g[0] * (g[4] * g[8] - g[5] * g[7]) - g[1] * (g[3] * g[8] - g[5] * g[6]) +
                       g[2] * (g[3] * g[7] - g[4] * g[6]);
    if (std::abs(det) < 1e-15) return {diagonal, 0.0};
    // Inverse as adjugate / determinant (one division, then products).
    const double r = 1.0 / det;
    const Mat3 inv = {(g[4] * g[8] - g[5] * g[7]) * r,  -(g[1] * g[8] - g[2] * g[7]) * r,
                      (g[1] * g[5] - g[2] * g[4]) * r,  -(g[3] * g[8] - g[5] * g[6]) * r,
                      (g[0] * g[8] - g[2] * g[6]) * r,  -(g[0] * g[5] - g[2] * g[3]) * r,
                      (g[3] * g[7] - g[4] * g[6]) * r,  -(g[0] * g[7] - g[1] * g[6]) * r,
                      (g[0] * g[4] - g[1] * g[3]) * r};
    double q = 0.0;
    for (size_t k = 0; k < 3; ++k)
        for (size_t l = 0; l < 3; ++l) q += v[k] * inv[k * 3 + l] * v[l];
    const double full = std::sqrt(q);  // NaN for a negative form
    return {full, full - diagonal};
}

// Running sums of K-vectors kept for the last w + 1 positions. The sum over
// the latest w elements is the difference of two running sums, exactly as
// from a full prefix table, without storing the table.
template <size_t K>
class RingPrefix {
public:
    explicit RingPrefix(size_t w) : w_(w), ring_(w + 1) { ring_[0].fill(0.0); }
    void push(const std::array<double, K>& x) {
        const size_t next = following(head_);
        for (size_t k = 0; k < K; ++k) ring_[next][k] = ring_[head_][k] + x[k];
        head_ = next;
        ++count_;
    }
    bool full() const { return count_ >= w_; }
    // Mean of the latest w elements; needs full(). The running sum from w
    // elements ago sits in the slot after the newest one.
    std::array<double, K> window_mean() const {
        const auto& hi = ring_[head_];
        const auto& lo = ring_[following(head_)];
        std::array<double, K> out;
        for (size_t k = 0; k < K; ++k) out[k] = (hi[k] - lo[k]) / static_cast<double>(w_);
        return out;
    }

private:
    size_t following(size_t slot) const { return slot + 1 == ring_.size() ? 0 : slot + 1; }
    size_t w_;
    size_t count_ = 0, head_ = 0;
    std::vector<std::array<double, K>> ring_;
};

// The six distinct entries of a symmetric 3 x 3 matrix, and their places.
constexpr std::array<std::pair<size_t, size_t>, 6> kUpper = {{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}}};
// The off-diagonal pairs (k, l), k != l, of the third moments K[k,k,l].
constexpr std::array<std::pair<size_t, size_t>, 6> kOffDiagonal = {{{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}};

// Windows of w rows followed by the next row: for every row with w rows
// before it, the row's deviation from the window mean and the window's
// population covariance (mean of the products minus the product of the
// means; x_k x_l = x_l x_k, so the upper triangle gives the whole matrix).
class Windower {
public:
    explicit Windower(size_t w) : first_(w), second_(w) {}
    template <class Emit>
    void push(const Row3& x, Emit&& emit) {
        if (first_.full()) {
            const Row3 mean = first_.window_mean();
            const auto products = second_.window_mean();
            Mat3 cov;
            for (size_t u = 0; u < kUpper.size(); ++u) {
                const auto [k, l] = kUpper[u];
                cov[k * 3 + l] = cov[l * 3 + k] = products[u] - mean[k] * mean[l];
            }
            emit(Row3{x[0] - mean[0], x[1] - mean[1], x[2] - mean[2]}, cov);
        }
        first_.push(x);
        std::array<double, 6> o;
        for (size_t u = 0; u < kUpper.size(); ++u) o[u] = x[kUpper[u].first] * x[kUpper[u].second];
        second_.push(o);
    }

private:
    RingPrefix<3> first_;
    RingPrefix<6> second_;
};

// Scores a stream of (deviation, matrix) pairs: the m2 entry of each pair,
// and once w deviations precede a pair, its m3 entry with the matrix
// adjusted by the third moments K[k,k,l] of those w deviations.
template <class Sink>
class Scorer {
public:
    Scorer(size_t w, double m2_ridge, Sink& sink) : third_(w), m2_ridge_(m2_ridge), sink_(sink) {}
    void push(const Row3& d, const Mat3& cov) {
        if (sink_.wants(0, m2_count_)) {
            Mat3 m = cov;
            for (size_t k = 0; k < 3; ++k) m[k * 4] += m2_ridge_;
            sink_.put(0, m2_count_, mahalanobis_inline(d, m));
        }
        ++m2_count_;
        if (third_.full()) {
            if (sink_.wants(1, m3_count_)) {
                const auto k3 = third_.window_mean();
                Mat3 a;
                for (size_t k = 0; k < 3; ++k) a[k * 4] = cov[k * 4] + kRidge;
                for (size_t u = 0; u < kOffDiagonal.size(); ++u) {
                    const auto [k, l] = kOffDiagonal[u];
                    a[k * 3 + l] = cov[k * 3 + l] * (1.0 + 0.5 * k3[u]);
                }
                sink_.put(1, m3_count_, mahalanobis_inline(d, a));
            }
            ++m3_count_;
        }
        std::array<double, 6> cube;
        for (size_t u = 0; u < kOffDiagonal.size(); ++u) {
            const auto [k, l] = kOffDiagonal[u];
            cube[u] = d[k] * d[k] * d[l];
        }
        third_.push(cube);
    }

private:
    RingPrefix<6> third_;
    double m2_ridge_;
    Sink& sink_;
    size_t m2_count_ = 0, m3_count_ = 0;
};

// Runs one combination, handing every entry to the sink in window order.
template <class Sink>
void run_combo(std::span<const Row3> rows, size_t w, bool standardise, Sink& sink) {
    if (w == 0) return;  // a window of no rows has no mean
    if (!standardise) {
        Scorer<Sink> scorer(w, kRidge, sink);
        Windower windows(w);
        for (const Row3& x : rows) windows.push(x, [&](const Row3& d, const Mat3& c) { scorer.push(d, c); });
        return;
    }
    Scorer<Sink> scorer(w, 0.0, sink);
    Windower second(w);
    auto score = [&](const Row3& e, Mat3 s) {
        for (size_t k = 0; k < 3; ++k) s[k * 4] += kRidge;
        scorer.push(e, s);
    };
    auto standardised = [&](const Row3& d, const Mat3& c) {
        Row3 z;
        for (size_t k = 0; k < 3; ++k) z[k] = d[k] / std::sqrt(c[k * 4] + kRidge);
        second.push(z, score);
    };
    Windower first(w);
    for (const Row3& x : rows) first.push(x, standardised);
}

// Lengths of the m2 and m3 sequences of a combination over m rows.
std::pair<size_t, size_t> combo_lengths(size_t m, size_t w, bool standardise) {
    if (w == 0) return {0, 0};
    auto after = [&](size_t k) { return m > k * w ? m - k * w : 0; };
    return standardise ? std::pair{after(2), after(3)} : std::pair{after(1), after(2)};
}

// Collects every entry (the plain ComboResult form).
struct CollectAll {
    ComboResult& out;
    bool wants(int, size_t) const { return true; }
    void put(int kind, size_t, Distance d) {
        const size_t slot = kind == 0 ? 0 : 2;
        out.sequences[slot].push_back(d.factor);
        out.sequences[slot + 1].push_back(d.full);
        out.sequences[slot + 4].push_back(std::log(d.factor + 1e-8));
        out.sequences[slot + 5].push_back(std::log(d.full + 1e-8));
    }
};

// Writes the entries that survive the end alignment straight into the
// result matrix; earlier entries are never computed.
struct MatrixColumns {
    std::vector<double>& values;
    size_t rows, combo;
    std::array<size_t, 2> lengths;  // m2, m3
    bool wants(int kind, size_t index) const { return index + rows >= lengths[kind]; }
    void put(int kind, size_t index, Distance d) {
        const size_t row = index + rows - lengths[kind];
        const size_t col = 4 * combo + (kind == 0 ? 0 : 2);
        double* r = values.data() + row * kIllusionColumns;
        r[col] = d.factor;
        r[col + 1] = d.full;
        r[col + 16] = std::log(d.factor + 1e-8);
        r[col + 17] = std::log(d.full + 1e-8);
    }
};

// VWAP of the w trades before each trade, each window summed afresh from its
// oldest trade (NaN for the first trade and where the volume is not
// positive). Four full windows are summed side by side: the same order of
// additions per window, four independent chains.
std::vector<double> rolling_vwap(std::span<const double> volume, std::span<const double> turnover, size_t w) {
    const size_t n = volume.size();
    std::vector<double> out(n, kNaN);
    auto one = [&](size_t i) {
        double t = 0.0, v = 0.0;
        for (size_t k = i > w ? i - w : 0; k < i; ++k) {
            t += turnover[k];
            v += volume[k];
        }
        if (v > 0.0) out[i] = t / v;
    };
    size_t i = 1;
    for (; i < n && i < w; ++i) one(i);
    constexpr size_t kLanes = 4;
    for (; i + kLanes <= n; i += kLanes) {
        std::array<double, kLanes> t{}, v{};
        for (size_t k = 0; k < w; ++k)
            for (size_t lane = 0; lane < kLanes; ++lane) {
                t[lane] += turnover[i + lane - w + k];
                v[lane] += volume[i + lane - w + k];
            }
        for (size_t lane = 0; lane < kLanes; ++lane)
            if (v[lane] > 0.0) out[i + lane] = t[lane] / v[lane];
    }
    for (; i < n; ++i) one(i);
    return out;
}

}  // namespace

std::vector<std::string> illusion_liquidity_feature_names() {
    static constexpr const char* kCombos[] = {"cum_T", "cum_F", "rol_T", "rol_F"};
    std::vector<std::string> names(kIllusionColumns);
    for (size_t c = 0; c < 4; ++c) {
        const std::string combo = kCombos[c];
        names[4 * c] = "factor_" + combo + "_m2";
        names[4 * c + 1] = "full_" + combo + "_m2";
        names[4 * c + 2] = "factor_" + combo + "_m3";
        names[4 * c + 3] = "full_" + combo + "_m3";
        names[16 + 4 * c] = "log_factor_" + combo + "_m2";
        names[17 + 4 * c] = "log_full_" + combo + "_m2";
        names[18 + 4 * c] = "log_factor_" + combo + "_m3";
        names[19 + 4 * c] = "log_full_" + combo + "_m3";
    }
    return names;
}

Distance mahalanobis(const Row3& v, const Mat3& g) { return mahalanobis_inline(v, g); }

ComboResult compute_combo(std::span<const Row3> rows, size_t w, bool standardise) {
    ComboResult out;
    CollectAll sink{out};
    run_combo(rows, w, standardise, sink);
    return out;
}

IllusionTable illusion_liquidity_distance_factors(std::span<const double> price, std::span<const double> volume,
                                                  std::span<const double> turnover,
                                                  std::span<const int64_t> timestamps_ns, size_t w) {
    const size_t n = price.size();
    if (n < 2) throw_value("数据量不足: 需要≥2条数据, 当前只有" + std::to_string(n) + "条");
    require_as_long_as("volume、turnover 和 timestamps_ns 的长度不能少于 price 的长度", named("price", price),
                       {named("volume", volume), named("turnover", turnover), named("timestamps_ns", timestamps_ns)});
    IllusionTable out;
    // The first trade never gives an observation, so at most n - 1 rows exist
    // and 3w of them are used up by the windows.
    if (w == 0 || saturating_mul<size_t>(w, 3) >= n - 1) return out;

    const std::vector<double> rolling = rolling_vwap(volume.first(n), turnover.first(n), w);
    std::vector<Row3> cum_rows, rol_rows;
    cum_rows.reserve(n);
    rol_rows.reserve(n);
    double cum_turnover = 0.0, cum_volume = 0.0;
    auto observe = [&](std::vector<Row3>& rows, size_t i, double vwap, double log_size, double log_dt) {
        if (!(std::isfinite(vwap) && vwap > 0.0 && price[i] > 0.0)) return;
        const double dev = std::log(price[i] / vwap);
        if (std::isfinite(dev) && std::isfinite(log_size) && std::isfinite(log_dt))
            rows.push_back({dev, log_size, log_dt});
    };
    for (size_t i = 1; i < n; ++i) {
        const double dt = std::max(difference_as_double(timestamps_ns[i], timestamps_ns[i - 1]) / 1e9, 1e-9);
        const double log_dt = std::log(dt);
        const double log_size = std::log(volume[i]);
        cum_turnover += turnover[i - 1];
        cum_volume += volume[i - 1];
        observe(cum_rows, i, cum_volume > 0.0 ? cum_turnover / cum_volume : kNaN, log_size, log_dt);
        observe(rol_rows, i, rolling[i], log_size, log_dt);
    }

    // Every sequence is aligned at its end; the shortest sets the row count.
    const std::array<std::span<const Row3>, 4> inputs = {cum_rows, cum_rows, rol_rows, rol_rows};
    const std::array<bool, 4> standardised = {true, false, true, false};
    std::array<std::array<size_t, 2>, 4> lengths;
    size_t rows = std::numeric_limits<size_t>::max();
    for (size_t c = 0; c < 4; ++c) {
        const auto [l2, l3] = combo_lengths(inputs[c].size(), w, standardised[c]);
        lengths[c] = {l2, l3};
        rows = std::min({rows, l2, l3});
    }
    out.rows = rows;
    out.values.assign(rows * kIllusionColumns, kNaN);
    if (rows == 0) return out;
    for (size_t c = 0; c < 4; ++c) {
        MatrixColumns sink{out.values, rows, c, lengths[c]};
        run_combo(inputs[c], w, standardised[c], sink);
    }
    return out;
}

}  // namespace korvanta::patterns
