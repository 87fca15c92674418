/*
 * Turns one anchor stock's minute grid into 30 scalars and 20 per-minute series for a meeting
 * profile. build_frame runs first: each minute it ranks the stocks on eight dimensions, picks the
 * anchor's peers by cosine similarity, and derives activity scores and hot flags.
 * compute_role_features then walks the minutes over that finished Frame, since its look-ahead
 * windows and day-wide cuts need later minutes in place. Events feed Mean accumulators that become
 * scalars at the end, while vectors are written minute by minute. Values are stored by position,
 * so the name tables and the numbered assignments must stay in step.
 */
#include "meeting/role_features.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::meeting {

// Entry i names s[i] in compute_role_features, so a name may only move or be inserted together
// with its assignment there.
const std::array<std::string_view, kScalarCount> kScalarBaseNames{
    "cwalk_peer_stability",        "cwalk_peer_cohesion",        "cwalk_herd_peak",
    "cwalk_loneliness",            "cwalk_leader_rate",          "cwalk_follower_rate",
    "cwalk_false_start_rate",      "cwalk_relay_length",         "cwalk_theme_turnover",
    "cwalk_return_to_open_theme",  "cwalk_latent_consensus",     "cwalk_solo_surge",
    "cwalk_reverse_clearheaded",   "cwalk_late_confirmation",    "cwalk_market_heat_mean",
    "cwalk_market_heat_tail",      "cwalk_peer_cohesion_std",    "cwalk_lone_wolf_streak",
    "cwalk_crowd_sync_ratio",      "cwalk_leader_conviction",    "cwalk_follower_remorse",
    "cwalk_false_start_amplitude", "cwalk_relay_depth_max",      "cwalk_theme_momentum",
    "cwalk_contradiction_rate",    "cwalk_echo_lag",             "cwalk_dominance_shift",
    "cwalk_group_volatility",      "cwalk_cross_sectional_dispersion", "cwalk_tail_heat_asymmetry",
};

// Entry i names vec[i] in compute_role_features; the same pairing by position holds as for the
// scalars.
const std::array<std::string_view, kVectorCount> kVectorBaseNames{
    "cwalk_peer_strength_vector",       "cwalk_self_score_vector",
    "cwalk_group_score_vector",         "cwalk_loneliness_score_vector",
    "cwalk_statement_score_vector",     "cwalk_book_imbalance_rank_vector",
    "cwalk_return_gap_vector",          "cwalk_volume_share_vector",
    "cwalk_peer_jaccard_vector",        "cwalk_act_buy_advantage_vector",
    "cwalk_trade_burst_gap_vector",     "cwalk_amplitude_ratio_vector",
    "cwalk_turnover_burst_rank_vector", "cwalk_jump_bias_rank_vector",
    "cwalk_self_heat_rank_vector",      "cwalk_group_count_vector",
    "cwalk_lead_lag_score_vector",      "cwalk_peer_return_std_vector",
    "cwalk_book_tilt_diff_vector",      "cwalk_volume_weighted_peer_strength_vector",
};

namespace {

// The name of base b under profile p lands at p * N + b. With 30 scalar bases, index 30 is
// therefore the first base again, now with the suffix of the second profile, "_sensitive".
template <size_t N>
std::vector<std::string> profile_major_names(const std::array<std::string_view, N>& bases) {
    std::vector<std::string> names;
    names.reserve(kMeetingProfiles.size() * N);
    for (const MeetingProfile& profile : kMeetingProfiles) {
        for (const std::string_view base : bases) {
            names.push_back(std::string(base) + "_" + std::string(profile.name));
        }
    }
    return names;
}

// Mean of values appended in order; 0 for none.
struct Mean {
    double sum = 0.0;
    double count = 0.0;
    void add(double v) {
        sum += v;
        count += 1.0;
    }
    double value() const { return count > 0.0 ? sum / count : 0.0; }
};

double flag(bool b) { return b ? 1.0 : 0.0; }

// Sample standard deviation; 0 for fewer than two values.
template <class Get>
double sample_std(size_t n, Get&& get) {
    if (n < 2) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += get(i);
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    // get is called afresh for the second pass, so it must return the same value for the same
    // index.
    for (size_t i = 0; i < n; ++i) squares += (get(i) - mean) * (get(i) - mean);
    return std::sqrt(squares / static_cast<double>(n - 1));
}

// |A ∩ B| / max(|A ∪ B|, 1) of two lists of distinct stock indices.
double overlap(const std::vector<size_t>& a, const std::vector<size_t>& b, std::vector<char>& marks) {
    // marks is scratch space shared between calls: it must be all zero on entry and long enough
    // for every index in a and b. Only the entries set here are cleared again below, which avoids
    // wiping the whole array each minute. For a = {1, 2, 3} and b = {2, 3, 4}, common is 2, united
    // is 3 + 3 - 2 = 4, and the result is 0.5.
    for (const size_t s : a) marks[s] = 1;
    size_t common = 0;
    for (const size_t s : b) common += marks[s] ? 1 : 0;
    for (const size_t s : a) marks[s] = 0;
    const size_t united = a.size() + b.size() - common;
    return static_cast<double>(common) / static_cast<double>(std::max<size_t>(united, 1));
}

// Same ratio as overlap, but for sets already held as flags of equal length. Two empty sets give 0
// / 1 = 0, not 1.
double overlap_of_marks(const std::vector<char>& a, const std::vector<char>& b) {
    size_t common = 0, united = 0;
    for (size_t s = 0; s < a.size(); ++s) {
        common += (a[s] && b[s]) ? 1 : 0;
        united += (a[s] || b[s]) ? 1 : 0;
    }
    return static_cast<double>(common) / static_cast<double>(std::max<size_t>(united, 1));
}

// The eight similarity dimensions, in their fixed order.
constexpr size_t kDimensions = 8;
// Positions in the dims array of build_frame. Reordering that array without changing these would
// silently feed other dimensions into the activity score and the anchor ranks.
constexpr size_t kTurnoverBurstDim = 2, kActiveBuyDim = 3, kTradeBurstDim = 4, kJumpBiasDim = 5, kBookTiltDim = 7;

// The returned reference points into the universe's map, so the universe must outlive it. A
// profile's burst_window has to be among the map's keys, otherwise the call throws.
const Matrix& burst_matrix(const std::map<size_t, Matrix>& bursts, uint64_t window) {
    const auto it = bursts.find(static_cast<size_t>(window));
    if (it == bursts.end()) throw_internal("no burst matrix for window " + std::to_string(window));
    return it->second;
}

// Everything derived from the universe for one profile, indexed by minute first. The peers of
// minute t and their similarities are parallel lists, most similar first, and hold stock indices,
// not codes.
struct Frame {
    size_t stocks = 0, minutes = 0, anchor = 0;
    std::vector<std::vector<size_t>> peers;
    std::vector<std::vector<double>> peer_similarity;
    std::vector<double> mean_similarity;
    std::vector<double> activity;  // minute-major, stocks * minutes
    std::vector<double> hot_threshold;
    std::vector<char> hot;         // same layout as activity
    std::vector<double> anchor_score, peer_score, self_rank, market_heat;
    std::vector<double> anchor_book_tilt_rank, anchor_turnover_burst_rank, anchor_jump_bias_rank;
    // Cuts over the activity of all stocks and all minutes together, unlike hot_threshold, which
    // is set anew for each minute.
    double high_cut = 0.0, low_cut = 0.0;

    bool is_hot(size_t t, size_t s) const { return hot[t * stocks + s] != 0; }
    double score(size_t t, size_t s) const { return activity[t * stocks + s]; }
};

// Winsorised percentile ranks of one minute's column of a dimension.
std::vector<double> winsorised_ranks(std::vector<double>& column) {
    // The column is overwritten. Both bounds come from its finite values, and a non-finite entry
    // takes their midpoint so that it still receives a middling rank. If nothing is finite, both
    // bounds are 0 and the whole column ties.
    const double lo = quantile_linear(column, 0.01);
    const double hi = quantile_linear(column, 0.99);
    for (double& x : column) x = std::isfinite(x) ? std::min(hi, std::max(lo, x)) : (lo + hi) * 0.5;
    return rank_pct_average(column);
}

Frame build_frame(const PrecomputedUniverse& u, const MeetingProfile& profile) {
    // The matrices are indexed stock first, then minute, and are only pointed to, not copied. The
    // order must match the k...Dim constants.
    const std::array<const Matrix*, kDimensions> dims{
        &u.minute_return,     &u.minute_amplitude,
        &burst_matrix(u.turnover_burst, profile.burst_window), &u.active_buy_share,
        &burst_matrix(u.trade_burst, profile.burst_window), &u.tick_bias,
        &u.level1_imbalance,  &u.level10_imbalance,
    };
    Frame f;
    const size_t S = u.member_count, T = u.minute_count, a = u.anchor_index;
    f.stocks = S, f.minutes = T, f.anchor = a;
    f.peers.resize(T);
    f.peer_similarity.resize(T);
    f.mean_similarity.assign(T, 0.0);
    f.activity.assign(T * S, 0.0);
    f.hot.assign(T * S, 0);
    for (std::vector<double>* v : {&f.hot_threshold, &f.anchor_score, &f.peer_score, &f.self_rank, &f.market_heat,
                                   &f.anchor_book_tilt_rank, &f.anchor_turnover_burst_rank, &f.anchor_jump_bias_rank}) {
        v->assign(T, 0.0);
    }
    // The anchor cannot be its own peer, so at most S - 1 stocks qualify. The test for S > 0 keeps
    // the unsigned subtraction from wrapping. With a single stock keep is 0, and the peer lists
    // stay empty.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(profile.peer_count, S > 0 ? S - 1 : 0));

    std::array<std::vector<double>, kDimensions> rank;
    std::vector<double> column(S);
    std::vector<std::pair<size_t, double>> similar;
    for (size_t t = 0; t < T; ++t) {
        for (size_t d = 0; d < kDimensions; ++d) {
            for (size_t s = 0; s < S; ++s) column[s] = (*dims[d])[s][t];
            rank[d] = winsorised_ranks(column);
        }
        const auto norm = [&](size_t s) {
            double squares = 0.0;
            for (size_t d = 0; d < kDimensions; ++d) squares += rank[d][s] * rank[d][s];
            // The floor keeps the cosine's division away from zero.
            return std::max(std::sqrt(squares), 1e-8);
        };
        const double anchor_norm = norm(a);
        similar.clear();
        for (size_t j = 0; j < S; ++j) {
            if (j == a) continue;
            double dot = 0.0;
            for (size_t d = 0; d < kDimensions; ++d) dot += rank[d][a] * rank[d][j];
            // Cosine of the two rank vectors. Ranks are positive, so the similarity is too, and it
            // compares the mix of ranks rather than their level: a stock with half the anchor's
            // rank in every dimension scores as high as an equal one.
            similar.emplace_back(j, dot / (norm(j) * anchor_norm));
        }
        // Swapping the arguments sorts by descending similarity. Candidates were added in index
        // order and the sort is stable, so equal similarities favour the lower stock index and the
        // peer choice is repeatable.
        std::stable_sort(similar.begin(), similar.end(),
                         [](const auto& x, const auto& y) { return TotalOrderLess{}(y.second, x.second); });
        Mean similarity;
        for (size_t k = 0; k < keep; ++k) {
            f.peers[t].push_back(similar[k].first);
            f.peer_similarity[t].push_back(similar[k].second);
            similarity.add(similar[k].second);
        }
        f.mean_similarity[t] = similarity.value();

        // A view of this minute's row in f.activity, so writing the scores fills the frame
        // directly.
        const std::span<double> scores(f.activity.data() + t * S, S);
        for (size_t s = 0; s < S; ++s) {
            scores[s] = (((rank[kTurnoverBurstDim][s] + rank[kTradeBurstDim][s]) + rank[kActiveBuyDim][s]) +
                         rank[kJumpBiasDim][s]) * 0.25;
        }
        f.hot_threshold[t] = quantile_linear(scores, profile.hot_quantile);
        // A score equal to the threshold counts as hot. With 11 distinct scores and a quantile of
        // 0.9, the threshold sits at sorted position 10 * 0.9 = 9, so the two highest stocks are
        // hot.
        for (size_t s = 0; s < S; ++s) f.hot[t * S + s] = scores[s] >= f.hot_threshold[t] ? 1 : 0;
        f.anchor_score[t] = scores[a];
        Mean peer;
        for (const size_t p : f.peers[t]) peer.add(scores[p]);
        f.peer_score[t] = peer.value();
        f.anchor_book_tilt_rank[t] = rank[kBookTiltDim][a];
        f.anchor_turnover_burst_rank[t] = rank[kTurnoverBurstDim][a];
        f.anchor_jump_bias_rank[t] = rank[kJumpBiasDim][a];
        f.self_rank[t] = rank_pct_average(scores)[a];
        Mean heat;
        for (const double v : scores) heat.add(v);
        f.market_heat[t] = heat.value();
    }
    // These need the activity of the entire day and so can only be taken after the minute loop.
    f.high_cut = quantile_linear(f.activity, 0.8);
    f.low_cut = quantile_linear(f.activity, 0.4);
    return f;
}

struct Window {
    size_t begin, end;  // minutes [begin, end)
    size_t size() const { return end - begin; }
};

// Share of hot (minute, peer) pairs over the window, the peers of one minute held fixed.
double peer_hot_share(const Frame& f, Window w, const std::vector<size_t>& peers) {
    // An empty window, as at either end of the day, or an empty peer list gives 0 and so reads
    // like a window with no hot peers.
    double hot = 0.0, pairs = 0.0;
    for (size_t u = w.begin; u < w.end; ++u) {
        for (const size_t p : peers) {
            hot += flag(f.is_hot(u, p));
            pairs += 1.0;
        }
    }
    return pairs > 0.0 ? hot / pairs : 0.0;
}

// Mean of x(p) over the peers in list order; 0 without peers.
double peer_mean(const std::vector<size_t>& peers, const Matrix& m, size_t t) {
    Mean mean;
    for (const size_t p : peers) mean.add(m[p][t]);
    return mean.value();
}

// Mean of x over minutes [from, to); 0 for an empty range.
double range_mean(const std::vector<double>& x, size_t from, size_t to) {
    Mean mean;
    for (size_t t = from; t < to; ++t) mean.add(x[t]);
    return mean.value();
}

}  // namespace

double quantile_linear(std::span<const double> values, double q) {
    std::vector<double> sorted;
    sorted.reserve(values.size());
    for (const double v : values) {
        if (std::isfinite(v)) sorted.push_back(v);
    }
    if (sorted.empty()) return 0.0;
    std::sort(sorted.begin(), sorted.end(), TotalOrderLess{});
    // Example: for the values 1, 2, 3, 4 and q = 0.4, pos is 3 * 0.4 = 1.2, so the result is 0.2 *
    // 3 + 0.8 * 2 = 2.2.
    q = std::clamp(q, 0.0, 1.0);
    const double pos = static_cast<double>(sorted.size() - 1) * q;
    const double lo = std::floor(pos), hi = std::ceil(pos);
    const auto lo_i = static_cast<size_t>(lo), hi_i = static_cast<size_t>(hi);
    if (lo_i == hi_i) return sorted[lo_i];
    const double w = pos - lo;
    return w * sorted[hi_i] + (1.0 - w) * sorted[lo_i];
}

std::vector<double> rank_pct_average(std::span<const double> values) {
    const size_t n = values.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return TotalOrderLess{}(values[x], values[y]); });
    std::vector<double> ranks(n);
    for (size_t b = 0; b < n;) {
        // Each value is compared with the group's first one, not its neighbour, so a chain of tiny
        // steps cannot grow into one long tie. A NaN fails the comparison and gets a rank of its
        // own.
        const double first = values[order[b]];
        size_t e = b + 1;
        while (e < n && std::fabs(values[order[e]] - first) < 1e-12) ++e;
        // The group covers 1-based ranks b + 1 to e, and their average is divided by n. For 5, 3,
        // 5 the value 3 gets 1 / 3 and both fives get (2 + 3) / 2 / 3 = 0.833.
        const double r = (static_cast<double>(b + 1) + static_cast<double>(e)) / 2.0 / static_cast<double>(n);
        for (size_t k = b; k < e; ++k) ranks[order[k]] = r;
        b = e;
    }
    return ranks;
}

// Makes one pass over the minutes, filling the vectors and gathering the scalar events, then
// writes the scalars. Event means such as leader or late average only the minutes where their
// condition arose, and give 0 if it never did.
RoleFeatures compute_role_features(const PrecomputedUniverse& u, const MeetingProfile& profile) {
    const Frame f = build_frame(u, profile);
    const size_t S = f.stocks, T = f.minutes, a = f.anchor;
    // Capping the horizon at T keeps the later T - h from wrapping when the day is shorter than
    // the horizon.
    const size_t h = static_cast<size_t>(std::min<uint64_t>(profile.horizon, T));
    const size_t half = T / 2;
    const Matrix& returns = u.minute_return;
    const Matrix& trade_burst = burst_matrix(u.trade_burst, profile.burst_window);

    RoleFeatures out;
    out.vectors.assign(kVectorCount, std::vector<double>(T, 0.0));
    auto& vec = out.vectors;

    Mean jaccard, sync, dispersion, contradiction, latent, solo, reverse, first_rank, second_rank;
    Mean leader, follower, false_start, relay, echo, conviction, remorse, amplitude, late;
    double relay_max = 0.0, lonely_minutes = 0.0, herd_peak = 0.0;
    size_t lonely_run = 0, lonely_best = 0;
    std::vector<char> marks(S, 0), first_union(S, 0), second_union(S, 0);

    for (size_t t = 0; t < T; ++t) {
        const std::vector<size_t>& peers = f.peers[t];
        // Neither window contains minute t itself, and both are cut off at the ends of the day.
        // With h = 3 and t = 1 in a long day, past is [0, 1) and future is [2, 5). The peers of
        // minute t are used for both, so a difference reflects their activity and not a change of
        // peers.
        const Window future{t + 1, std::min(T, t + h + 1)};
        const Window past{t >= h ? t - h : 0, t};
        const double future_hot = peer_hot_share(f, future, peers);
        const double past_hot = peer_hot_share(f, past, peers);
        const bool anchor_hot = f.is_hot(t, a);
        const double peer_score = f.peer_score[t], anchor_score = f.anchor_score[t];

        // Peer-set turnover against the previous minute.
        const double jac = t == 0 ? 1.0 : overlap(f.peers[t - 1], peers, marks);
        // Minute 0 has no predecessor. Its placeholder of 1 goes into the vector but is kept out
        // of the stability mean.
        if (t >= 1) jaccard.add(jac);
        // For an odd number of minutes the middle one belongs to the second half: T = 5 gives
        // minutes 0 and 1 to the first union and 2 to 4 to the second.
        for (const size_t p : peers) (t < half ? first_union : second_union)[p] = 1;

        Mean hot_peers;
        for (const size_t p : peers) hot_peers.add(flag(f.is_hot(t, p)));
        sync.add(hot_peers.value());
        dispersion.add(sample_std(S, [&](size_t s) { return f.score(t, s); }));
        // The anchor is hot against its own minute's threshold, whereas the peers' mean score is
        // held against the day-wide cuts. The two tests are therefore not symmetrical.
        const bool peers_hot = peer_score >= f.high_cut;
        const bool anchor_cold = anchor_score <= f.low_cut;
        const bool peers_cold = peer_score <= f.low_cut;
        contradiction.add(flag((anchor_hot && peers_cold) || (peers_hot && anchor_cold)));
        latent.add(flag(peers_hot && !anchor_hot));
        solo.add(flag(anchor_hot && peers_cold));
        reverse.add(flag(peers_hot && anchor_cold));
        (t < half ? first_rank : second_rank).add(f.self_rank[t]);

        // A NaN similarity does not count as lonely and so ends a run. Without any peers the mean
        // is 0, which lies below every threshold in kMeetingProfiles.
        const bool lonely = profile.lonely_threshold > f.mean_similarity[t];
        lonely_minutes += flag(lonely);
        lonely_run = lonely ? lonely_run + 1 : 0;
        lonely_best = std::max(lonely_best, lonely_run);
        if (!std::isnan(f.mean_similarity[t])) herd_peak = std::max(herd_peak, f.mean_similarity[t]);

        if (anchor_hot) {
            // Leading and following exclude each other, and equal shares are neither. Fizzling is
            // tested separately: a past share of 0.4 and a future share of 0.1 both follows and
            // fizzles. The last minute has an empty future, so a hot anchor fizzles there.
            const bool leads = past_hot < future_hot && future_hot >= 0.3;
            const bool follows = future_hot < past_hot && past_hot >= 0.3;
            const bool fizzles = future_hot < 0.15;
            leader.add(flag(leads));
            follower.add(flag(follows));
            false_start.add(flag(fizzles));
            // Relay: how many look-ahead minutes keep at least 30% of the peers hot.
            double count = 0.0, first_echo = 0.0;
            for (size_t k = 1; k <= h && t + k < T; ++k) {
                Mean share;
                for (const size_t p : peers) share.add(flag(f.is_hot(t + k, p)));
                // The relay stops at the first weak minute, even if later ones recover. Shares of
                // 0.5, 0.4 and 0.2 give a count of 2.
                if (share.value() < 0.3) break;
                if (first_echo == 0.0) first_echo = static_cast<double>(k);
                count += 1.0;
            }
            relay.add(count);
            relay_max = std::max(relay_max, count);
            echo.add(first_echo);
            const double ahead = range_mean(returns[a], future.begin, future.end);
            if (leads) conviction.add(ahead);
            // Records whether the anchor's mean return ahead was negative, not by how much. An
            // empty future has mean 0 and counts as no loss.
            if (follows) remorse.add(flag(ahead < 0.0));
            if (fizzles) amplitude.add(std::fabs(anchor_score - f.market_heat[t]));
        }
        if (peers_hot && !anchor_hot) {
            // The peers are hot while the anchor is not: check whether it turns hot in at least
            // half of the minutes left in the window. Two of three are enough, and an empty window
            // counts as a miss.
            Mean anchor_ahead;
            for (size_t v = future.begin; v < future.end; ++v) anchor_ahead.add(flag(f.is_hot(v, a)));
            late.add(flag(anchor_ahead.value() >= 0.5));
        }

        // Per-minute vectors.
        double peer_volume = 0.0, positive_volume = 0.0, weighted = 0.0;
        for (size_t j = 0; j < peers.size(); ++j) {
            const double v = u.members[peers[j]].volume[t];
            peer_volume += v;
            const double counted = v > 0.0 ? v : 0.0;  // a negative or NaN volume counts as 0
            positive_volume += counted;
            weighted += counted * f.peer_similarity[t][j];
        }
        const double n_peers = static_cast<double>(peers.size());
        vec[0][t] = f.mean_similarity[t];
        vec[1][t] = anchor_score;
        vec[2][t] = peer_score;
        vec[3][t] = 1.0 - f.mean_similarity[t];
        // Zero or above exactly when the anchor is hot, for finite scores.
        vec[4][t] = anchor_score - f.hot_threshold[t];
        vec[5][t] = f.anchor_book_tilt_rank[t];
        vec[6][t] = returns[a][t] - peer_mean(peers, returns, t);
        vec[7][t] = u.members[a].volume[t] / (peer_volume + 1e-6);
        vec[8][t] = jac;
        vec[9][t] = u.active_buy_share[a][t] - peer_mean(peers, u.active_buy_share, t);
        vec[10][t] = trade_burst[a][t] - peer_mean(peers, trade_burst, t);
        vec[11][t] = u.minute_amplitude[a][t] / (peer_mean(peers, u.minute_amplitude, t) + 1e-6);
        vec[12][t] = f.anchor_turnover_burst_rank[t];
        vec[13][t] = f.anchor_jump_bias_rank[t];
        vec[14][t] = f.self_rank[t];
        vec[15][t] = n_peers;
        vec[16][t] = future_hot - past_hot;
        vec[17][t] = sample_std(peers.size(), [&](size_t j) { return returns[peers[j]][t]; });
        vec[18][t] = u.level10_imbalance[a][t] - peer_mean(peers, u.level10_imbalance, t);
        // Without any positive peer volume there are no weights, so the plain mean similarity
        // stands in.
        vec[19][t] = positive_volume > 0.0 ? weighted / positive_volume : f.mean_similarity[t];
    }

    std::vector<char> open_set(S, 0), close_set(S, 0);
    // Guards the first and last minute, since T - 1 would wrap for an empty grid.
    if (T > 0) {
        for (const size_t p : f.peers[0]) open_set[p] = 1;
        for (const size_t p : f.peers[T - 1]) close_set[p] = 1;
    }
    const double Td = static_cast<double>(T);
    std::vector<double>& s = out.scalars;
    s.assign(kScalarCount, 0.0);
    s[0] = jaccard.value();
    s[1] = range_mean(f.mean_similarity, 0, T);
    s[2] = herd_peak;
    s[3] = lonely_minutes / std::max(Td, 1.0);
    s[4] = leader.value();
    s[5] = follower.value();
    s[6] = false_start.value();
    s[7] = relay.value();
    // One minus the overlap, so 0 means both halves drew on the same peers. Two empty unions have
    // overlap 0 and give 1.
    s[8] = 1.0 - overlap_of_marks(first_union, second_union);
    s[9] = overlap_of_marks(open_set, close_set);
    s[10] = latent.value();
    s[11] = solo.value();
    s[12] = reverse.value();
    s[13] = late.value();
    s[14] = range_mean(f.market_heat, 0, T);
    s[15] = range_mean(f.market_heat, T - h, T);
    s[16] = sample_std(T, [&](size_t t) { return f.mean_similarity[t]; });
    s[17] = static_cast<double>(lonely_best);
    s[18] = sync.value();
    s[19] = conviction.value();
    s[20] = remorse.value();
    s[21] = amplitude.value();
    s[22] = relay_max;
    // Second half minus first half, so a positive value means the peers grew more active. The
    // anchor's rank shift in s[26] has the same sign convention.
    s[23] = range_mean(f.peer_score, half, T) - range_mean(f.peer_score, 0, half);
    s[24] = contradiction.value();
    s[25] = echo.value();
    s[26] = second_rank.value() - first_rank.value();
    // Reads a vector completed by the minute loop, so it must stay after it.
    s[27] = range_mean(vec[17], 0, T);
    s[28] = dispersion.value();
    // Last h minutes minus the first h. On a day shorter than 2 * h the two ranges overlap and the
    // shared minutes cancel in part.
    s[29] = range_mean(f.peer_score, T - h, T) - range_mean(f.peer_score, 0, h);
    return out;
}

std::vector<std::string> scalar_feature_names() { return profile_major_names(kScalarBaseNames); }
std::vector<std::string> vector_feature_names() { return profile_major_names(kVectorBaseNames); }

}  // namespace korvanta::meeting
