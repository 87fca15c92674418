/*
 * Turns the fitted numbers of a self-exciting event model into scores, fixed phrases and a list of
 * trading hints. analyze_hawkes_indicators first counts the cluster sizes, then lets three readers
 * fill their parts of one HawkesReading, then blends the inputs into a number that selects the
 * market state. The cluster reader has to run before that blend, which takes its score from the
 * reading. No state is kept between calls.
 */
#include "dynamics/hawkes_advisor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvanta::dynamics {

// Measures the text with a first snprintf call, then prints into a string of exactly that length.
// NaN and the infinities leave early, so their spelling does not depend on the C library.
std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // printf rounds the exact binary value, ties to even.
    const int len = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    std::string out(static_cast<size_t>(len), '\0');
    // The size passed is one more than the string's length because snprintf also writes a
    // terminator, which lands on the string's own closing null.
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
    return out;
}

namespace {

// Rows run from the highest bound to the lowest and the first one reached wins, so r = 0.75 misses
// 0.9 and stops at Strong. A new row has to keep that order. NaN fails all the comparisons and
// reads as Negligible.
void read_branching(HawkesReading& out, double r) {
    struct Row {
        double at;
        const char* level;
        const char* text;
    };
    static const Row rows[] = {
        {0.9, "Extremely Strong", "Extremely strong self-excitation, endogenous events dominate"},
        {0.7, "Strong", "Strong self-excitation, most events triggered, obvious clustering"},
        {0.5, "Moderate", "Moderate self-excitation, significant mutual influence"},
        {0.3, "Weak", "Weak self-excitation, some trigger relationships"},
        {0.1, "Very Weak", "Very weak self-excitation, mostly independent with small clustering"},
    };
    for (const Row& row : rows) {
        if (r >= row.at) {
            out.branching_level = row.level;
            out.branching_interpretation = row.text;
            return;
        }
    }
    out.branching_level = "Negligible";
    out.branching_interpretation = "Negligible self-excitation, nearly independent events, highly random";
}

void read_clusters(HawkesReading& out, int64_t k, int64_t singles, int64_t large, int64_t largest) {
    if (k == 0) {
        out.cluster_size_score = 0.0;
        out.cluster_interpretation = "No valid clusters";
        return;
    }
    const double kd = static_cast<double>(k);
    const double single_share = static_cast<double>(singles) / kd;
    // Single-event clusters pull the score down and clusters of ten or more lift it a little. With
    // 10 clusters, 6 single and 1 large, it is 1 - 0.42 + 0.03 = 0.61, a moderate reading with
    // 40.0% multi-event clusters. With no single-event cluster the raw value is at least 1, so the
    // clamp cuts it to 1.
    const double score = std::min(std::max(1.0 - 0.7 * single_share + 0.3 * (static_cast<double>(large) / kd), 0.0), 1.0);
    const std::string multi = format_fixed(100.0 * (1.0 - single_share), 1);
    out.cluster_size_score = score;
    if (score >= 0.8)
        out.cluster_interpretation = "Strong clustering: Multi-event clusters account for " + multi +
                                     "%, max cluster size " + std::to_string(largest) + " events";
    else if (score >= 0.5)
        out.cluster_interpretation = "Moderate clustering: Multi-event clusters account for " + multi + "%, " +
                                     std::to_string(large) + " clusters with 10+ events";
    else if (score >= 0.3)
        out.cluster_interpretation = "Weak clustering: Mostly single-event clusters with few multi-event clusters";
    else
        out.cluster_interpretation = "No significant clustering: Predominantly single-event clusters, highly random";
}

// The first bound above h decides, and the bounds are strict: h = 0.2 is already medium memory
// with score 0.5. The choice uses h in double precision, while the text shows the float value. NaN
// and anything from 5 seconds up end in the ultra-long reading.
void read_memory(HawkesReading& out, double h, double beta) {
    struct Row {
        double below;
        double score;
        const char* head;
        const char* tail;
    };
    static const Row rows[] = {
        {0.05, 0.9, "Ultra-short memory: half-life ", "s, extremely fast market response, beta="},
        {0.2, 0.7, "Short memory: half-life ", "s, brief market memory, beta="},
        {1.0, 0.5, "Medium memory: half-life ", "s, moderate market persistence, beta="},
        {5.0, 0.3, "Long memory: half-life ", "s, extended market memory, beta="},
    };
    // Printed at single precision.
    const std::string hs = format_fixed(static_cast<double>(static_cast<float>(h)), 3);
    const std::string bs = format_fixed(static_cast<double>(static_cast<float>(beta)), 2);
    for (const Row& row : rows) {
        if (h < row.below) {
            out.market_memory_score = row.score;
            out.memory_interpretation = row.head + hs + row.tail + bs;
            return;
        }
    }
    out.market_memory_score = 0.1;
    out.memory_interpretation = "Ultra-long memory: half-life " + hs + "s, slow market response, beta=" + bs;
}

// A blend of NaN passes none of the tests and gets the last text.
const char* market_state(double o) {
    if (o >= 0.7)
        return "Strong trending market: Strong self-excitation and clustering, recommend trend-following strategies";
    if (o >= 0.5)
        return "Mild trending market: Moderate self-excitation with local clustering, can try short-term momentum";
    if (o >= 0.3)
        return "Mean-reverting random: Weak self-excitation with minor clustering, suitable for mean-reversion "
               "strategies";
    return "Highly random market: Very weak self-excitation, independent events, recommend avoiding momentum "
           "strategies";
}

// Builds the list in a fixed order: branching, average cluster size, half-life, large clusters,
// base rate. The result holds five to seven texts. The branching cut-offs here are separate from
// those in read_branching, so r = 0.45 is Weak there but draws the mild-trend pair here.
std::vector<std::string> suggestions(double r, double c, double h, double mu, int64_t large, int64_t largest) {
    std::vector<std::string> out;
    if (r >= 0.7) {
        out.emplace_back("Strong trend signal: Recommend trend-following strategy");
        out.emplace_back("Momentum play: Follow direction at cluster formation");
    } else if (r >= 0.4) {
        out.emplace_back("Mild trend: Try short-term momentum strategy");
        out.emplace_back("Watch cluster start: First event of large cluster may be trend start");
    } else if (r >= 0.2) {
        out.emplace_back("Weak mean-reverting: Avoid chasing trends");
        out.emplace_back("Counter-trend: Reverse position after cluster ends");
    } else {
        out.emplace_back("High randomness: Avoid momentum strategies");
        out.emplace_back("Mean-reversion: Watch for price deviation reversals");
    }

    if (c >= 3.0)
        out.push_back("Large cluster opportunities: Average cluster size " + format_fixed(c, 1) +
                      ", watch high-volume clusters");
    else if (c >= 1.5)
        out.push_back("Medium clusters: Average cluster size " + format_fixed(c, 1) +
                      ", many short-term opportunities");
    else
        out.emplace_back("Small clusters dominate: Market fragmented, lower profit expectations");

    if (h < 0.1)
        out.push_back("Ultra-short: half-life " + format_fixed(h, 3) + "s, suitable for high-frequency trading");
    else if (h < 0.5)
        out.push_back("Short-term memory: half-life " + format_fixed(h, 3) + "s, suitable for intraday scalping");
    else
        out.push_back("Long-term memory: half-life " + format_fixed(h, 2) + "s, reduce trading frequency");

    // One to four large clusters fall to the last branch, which names the biggest size instead of
    // the count.
    if (large == 0) {
        out.emplace_back("No significant large clusters: Market fragmented, volatility may be low");
    } else if (large >= 5) {
        out.push_back("Multiple large clusters: " + std::to_string(large) +
                      " clusters with 10+ events, obvious local clustering");
        out.emplace_back("Watch volume spikes: Large clusters usually accompanied by volume expansion");
    } else {
        out.push_back("Few large clusters: Max cluster " + std::to_string(largest) +
                      " events, watch abnormal clustering");
    }

    // Rates from 0.1 to 1.0 inclusive add no text.
    if (mu > 1.0)
        out.push_back("High activity: Base intensity " + format_fixed(mu, 3) +
                      " events/sec, many trading opportunities");
    else if (mu < 0.1)
        out.push_back("Low activity: Base intensity " + format_fixed(mu, 3) + " events/sec, watch liquidity");
    return out;
}

}  // namespace

HawkesReading analyze_hawkes_indicators(double mu, double beta, double branching_ratio, double expected_cluster_size,
                                        double half_life, std::span<const int32_t> cluster_sizes) {
    HawkesReading out;
    const int64_t k = static_cast<int64_t>(cluster_sizes.size());
    int64_t singles = 0, large = 0;
    int64_t largest = 0;
    for (size_t i = 0; i < cluster_sizes.size(); ++i) {
        const int32_t s = cluster_sizes[i];
        singles += s == 1;
        large += s >= 10;
        largest = i == 0 ? s : std::max<int64_t>(largest, s);
    }
    out.branching_ratio = branching_ratio;
    read_branching(out, branching_ratio);
    read_clusters(out, k, singles, large, largest);
    read_memory(out, half_life, beta);
    // Shorter half-lives push the blend up through 0.3 / (1 + h), and the cluster-size term has no
    // ceiling. For a ratio of 0.6, a size of 2.5, a half-life of 0.5 and a cluster score of 0.61
    // the sum is 0.24 + 0.15 + 0.2 + 0.122 = 0.712, a strong trending market.
    const double o = 0.4 * branching_ratio + 0.1 * (expected_cluster_size - 1.0) + 0.3 / (1.0 + half_life) +
                     0.2 * out.cluster_size_score;
    out.overall_market_state = market_state(o);
    out.trading_suggestions =
        suggestions(branching_ratio, expected_cluster_size, half_life, mu, large, largest);
    out.total_clusters = k;
    out.large_clusters_10 = large;
    out.max_cluster_size = largest;
    return out;
}

}  // namespace korvanta::dynamics
