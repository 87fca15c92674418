// Text that must reach a log whatever bytes a child wrote.
#pragma once

#include <string>
#include <string_view>

namespace korvanta {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvanta
