// Python entries of the peer meeting features.

#include <cstdint>
#include <string>
#include <utility>

#include "meeting/personalized_meeting_features.hpp"
#include "meeting/role_features.hpp"
#include "py/binding.hpp"

namespace korvanta::entries {

namespace {

// Serves the peer meeting features of one symbol on one date, and the names that go with them. The
// main entry returns a tuple of four: scalar values, scalar names, vector values and vector names.
// The second entry returns the two name lists by themselves, from the same functions, so both
// entries agree on names and order.
constexpr char kPersonalizedMeetingFeaturesDoc[] =
    "personalized_meeting_features(date, symbol, universe_size=..., selection_method=...)\n--\n\n";
constexpr char kPersonalizedMeetingFeatureNamesDoc[] = "personalized_meeting_feature_names()\n--\n\n";

py::Object personalized_meeting_features_impl(const py::Args& args) {
    const auto date = args.get<int32_t>("date");
    const auto symbol = args.get<std::string>("symbol");
    const auto universe_size = args.get<uint64_t>("universe_size", 100);
    const auto selection_method = args.get<std::string>("selection_method", "code");
    meeting::MeetingFeatures features =
        meeting::personalized_meeting_features(date, symbol, universe_size, selection_method);
    // Values and names come from different calls and are matched by position, so a feature added
    // to the computation needs its name at the same place in the list.
    return py::tuple(py::to_python(features.scalars), py::to_python(meeting::scalar_feature_names()),
                     py::to_python(features.vectors), py::to_python(meeting::vector_feature_names()));
}

py::Object personalized_meeting_feature_names_impl() {
    // Needs no date or symbol, so a caller can learn the columns without computing any feature.
    return py::tuple(py::to_python(meeting::scalar_feature_names()), py::to_python(meeting::vector_feature_names()));
}

}  // namespace

const py::Function& personalized_meeting_features =
    py::fastcall<personalized_meeting_features_impl, kPersonalizedMeetingFeaturesDoc>();
const py::Function& personalized_meeting_feature_names =
    py::noargs<personalized_meeting_feature_names_impl, kPersonalizedMeetingFeatureNamesDoc>();

}  // namespace korvanta::entries
