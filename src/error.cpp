/*
 * Raises system-call failures as exceptions carrying errno, with the system's message behind an
 * optional context, and writes doubles as plain decimals by moving the point through their
 * shortest scientific digits; the time-out text gets its seconds that way.
 */
#include "error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korvanta {

void throw_errno(int error_number) { throw SystemError(error_number, std::strerror(error_number)); }

void throw_errno(int error_number, const std::string& context) {
    throw SystemError(error_number, context + ": " + std::strerror(error_number));
}

std::string TimeoutError::text() const {
    return "计算超时: " + message + " (耗时 " + format_shortest_plain(elapsed_seconds) + "秒)";
}

std::string format_shortest_plain(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.25e-07".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);

    std::string out;
    size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const size_t e_at = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e_at; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    // atoi accepts the sign and the leading zeros, as in "+03".
    const int exponent = std::atoi(sci.c_str() + e_at + 1);

    // The decimal point sits after digit number (exponent + 1).
    const int point = exponent + 1;
    // Zeros fill whichever side lacks digits. 1e-7 has digits "1" and point -6, giving "0.", six
    // zeros and "1"; 1500 has "15" and point 4, giving "1500"; 12.5 has "125" and point 2, giving
    // "12.5".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, point);
        out.push_back('.');
        out += digits.substr(point);
    }
    return out;
}

}  // namespace korvanta
