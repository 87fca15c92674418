// A transparent string hash: sets and maps keyed by std::string that are
// looked up with a std::string_view without building a string.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/container_hash/hash.hpp>

namespace korvanta::text {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return boost::hash<std::string_view>{}(s); }
};

}  // namespace korvanta::text
