// Filling the insertion points of a text template (child programs kept as
// files of their own and completed at run time).
#pragma once

#include <string>
#include <string_view>

namespace korvanta::text {

// `text` with every occurrence of `mark` replaced by `value`; the value is
// not searched again.
inline std::string fill_template(std::string_view text, std::string_view mark, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    for (size_t from = 0;;) {
        const size_t at = text.find(mark, from);
        if (at == std::string_view::npos) {
            out.append(text.substr(from));
            return out;
        }
        out.append(text.substr(from, at - from)).append(value);
        from = at + mark.size();
    }
}

}  // namespace korvanta::text
