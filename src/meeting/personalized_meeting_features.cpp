/*
 * Builds the meeting features of one symbol and date by choosing a set of stocks, loading each,
 * precomputing shared data and running every meeting profile over it. The universe is built once
 * and only read by the profiles, whose results are appended to flat scalar and vector lists in
 * kMeetingProfiles order.
 */
#include "meeting/personalized_meeting_features.hpp"

#include <string>

#include "meeting/role_features.hpp"
#include "meeting/selection.hpp"
#include "meeting/symbol_loader.hpp"
#include "meeting/universe.hpp"

namespace korvanta::meeting {

namespace {

PrecomputedUniverse load_universe(int32_t date, std::string_view symbol, uint64_t universe_size,
                                  std::string_view selection_method) {
    const std::vector<std::string> codes = select_symbols(date, symbol, universe_size, selection_method);
    std::vector<SymbolData> loaded;
    loaded.reserve(codes.size());
    // Loaded in selection order, one at a time; an exception from any stock ends the whole
    // calculation.
    for (const std::string& code : codes) loaded.push_back(load_symbol_data(date, code));
    return precompute_universe(loaded, symbol);
}

}  // namespace

MeetingFeatures personalized_meeting_features(int32_t date, std::string_view symbol, uint64_t universe_size,
                                              std::string_view selection_method) {
    const PrecomputedUniverse universe = load_universe(date, symbol, universe_size, selection_method);
    MeetingFeatures out;
    out.scalars.reserve(kMeetingProfiles.size() * kScalarCount);
    out.vectors.reserve(kMeetingProfiles.size() * kVectorCount);
    for (const MeetingProfile& profile : kMeetingProfiles) {
        // Not const, so that the vectors below can be moved out instead of copied.
        RoleFeatures features = compute_role_features(universe, profile);
        out.scalars.insert(out.scalars.end(), features.scalars.begin(), features.scalars.end());
        for (std::vector<double>& v : features.vectors) out.vectors.push_back(std::move(v));
    }
    return out;
}

}  // namespace korvanta::meeting
