/*
 * Builds a three-state model from the first part of a price series, then walks the rest one price
 * at a time. Least-squares fits of log prices label the training rows, and counts over those
 * labels become the transition, emission and starting probabilities. Each later price runs a
 * predict, update and adapt cycle whose state probabilities and matrices carry over to the next,
 * so prices must be in time order.
 */
#include "stats/statistics/hmm_trend_prediction.hpp"

#include <cmath>

#include "error.hpp"

namespace korvanta::stats {

namespace {

int observation_class(double r) {
    if (r < -0.001) return 0;
    if (r > 0.001) return 2;
    return 1;  // flat, NaN included
}

// Index of the largest value; among equal largest values the later wins.
size_t argmax_later(const Probabilities& p) {
    size_t best = 0;
    for (size_t i = 1; i < 3; ++i)
        if (p[i] >= p[best]) best = i;
    return best;
}

// Raises small entries to the floor, then rescales each row to sum to 1, so a final entry can end
// below the floor: with floor 0.15, (0.9, 0.05, 0.05) becomes (0.9, 0.15, 0.15) and then (0.75,
// 0.125, 0.125).
void floor_and_normalise(Matrix3& m, double floor) {
    for (auto& row : m) {
        double sum = 0.0;
        for (double& v : row) {
            if (v < floor) v = floor;
            sum += v;
        }
        for (double& v : row) v = sum > 1e-10 ? v / sum : 1.0 / 3.0;
    }
}

}  // namespace

std::pair<double, double> linear_regression(std::span<const double> x, std::span<const double> y) {
    const size_t n = x.size();
    if (n < 2) return {0.0, 0.0};
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
    }
    const double nd = static_cast<double>(n), mx = sx / nd, my = sy / nd;
    const double slope = (sxy - nd * mx * my) / (sxx - nd * mx * mx);
    const double intercept = my - slope * mx;
    double ss_tot = 0, ss_res = 0;
    for (size_t i = 0; i < n; ++i) {
        ss_tot += (y[i] - my) * (y[i] - my);
        const double e = y[i] - (slope * x[i] + intercept);
        ss_res += e * e;
    }
    // A constant y leaves no variance to explain, so r^2 is 0 instead of a division by zero.
    return {slope, ss_tot == 0 ? 0.0 : 1.0 - ss_res / ss_tot};
}

HmmPrediction hmm_trend_prediction(std::span<const double> prices, uint64_t window, double slope_threshold,
                                   double r2_threshold, double learning_rate) {
    // A label pairs with the return ending at its index, which needs a price before it.
    if (window == 0) throw_value("window必须大于0");
    const size_t n = prices.size();
    // Training takes the larger of 30% of the series and three windows: 100 prices with window 5
    // train on 30 and predict 70, while 15 prices with window 5 train on all 15 and return empty
    // vectors.
    const double t_real = std::max(0.3 * static_cast<double>(n), 3.0 * static_cast<double>(window));
    const size_t t_len = static_cast<size_t>(t_real);
    if (n < window + 10 || n < t_len) throw_value("价格序列长度太短，无法进行有效的HMM分析");

    std::vector<double> xs(window);
    for (size_t i = 0; i < window; ++i) xs[i] = static_cast<double>(i);
    std::vector<int> labels(t_len, 0);  // indices [window, T) used
    std::vector<double> ys(window);
    for (size_t j = window; j < t_len; ++j) {
        // The fit covers the `window` prices before j and leaves out price j, so a label never
        // depends on the return it is paired with.
        for (size_t q = 0; q < window; ++q) ys[q] = std::log(prices[j - window + q]);
        const auto [slope, r2] = linear_regression(xs, ys);
        int label = 0;
        if (!(r2 < r2_threshold)) {
            if (slope > slope_threshold) label = 1;
            else if (slope < -slope_threshold) label = -1;
        }
        labels[j] = label;
    }
    Matrix3 c{}, d{};
    Probabilities counts{};
    for (size_t j = window + 1; j < t_len; ++j) c[labels[j - 1] + 1][labels[j] + 1] += 1;
    for (size_t j = window; j < t_len; ++j) {
        const int s = labels[j] + 1;
        d[s][observation_class(std::log(prices[j] / prices[j - 1]))] += 1;
        counts[s] += 1;
    }
    Matrix3 a{}, e{};
    for (size_t s = 0; s < 3; ++s) {
        const double crow = c[s][0] + c[s][1] + c[s][2], drow = d[s][0] + d[s][1] + d[s][2];
        double sum = 0.0;
        for (size_t b = 0; b < 3; ++b) {
            // Adding 3 to each count keeps unseen transitions possible; a state with no
            // transitions gets 3/9 per column. The floor can lift the row sum above 1, hence the
            // division below.
            a[s][b] = std::max((c[s][b] + 3) / (crow + 9), 0.1);
            sum += a[s][b];
            e[s][b] = (d[s][b] + 1) / (drow + 3);
        }
        if (sum > 0)
            for (double& v : a[s]) v /= sum;
    }
    Probabilities p{};
    const double total = counts[0] + counts[1] + counts[2];
    double psum = 0.0;
    for (size_t s = 0; s < 3; ++s) psum += p[s] = std::max((counts[s] + 1) / (total + 3), 0.15);
    for (double& v : p) v /= psum;

    HmmPrediction out;
    for (size_t t = t_len; t < n; ++t) {
        Probabilities q{};
        for (size_t b = 0; b < 3; ++b)
            for (size_t s = 0; s < 3; ++s) q[b] += p[s] * a[s][b];
        const int o = observation_class(std::log(prices[t] / prices[t - 1]));
        double z = 0.0;
        for (size_t s = 0; s < 3; ++s) z += q[s] * e[s][o];
        Probabilities u{};
        for (size_t s = 0; s < 3; ++s) u[s] = z > 0 ? q[s] * e[s][o] / z : 1.0 / 3.0;
        out.state_predictions.push_back(q);
        out.updated_state_probs.push_back(u);
        // Both matrices are stored before they adapt, so each entry shows the values that produced
        // this step's probabilities.
        out.emission_probs.push_back(e);
        out.transition_probs.push_back(a);
        const size_t from = argmax_later(p), to = argmax_later(u);
        // Transitions adapt only when the previous and the updated state both exceed 0.6. At
        // learning rate 1 the transition taken gains 0.1 and the other two shrink by 5%, before
        // the row is rescaled.
        if (p[from] > 0.6 && u[to] > 0.6) {
            for (size_t b = 0; b < 3; ++b) {
                if (b == to) a[from][b] += 0.1 * learning_rate;
                else a[from][b] *= 1 - 0.05 * learning_rate;
            }
        }
        floor_and_normalise(a, 0.15);
        const size_t state = argmax_later(u);
        if (u[state] > 0.5) e[state][o] = e[state][o] * (1 - 0.2 * learning_rate) + 0.2 * learning_rate;
        floor_and_normalise(e, 0.1);
        p = u;
    }
    return out;
}

}  // namespace korvanta::stats
