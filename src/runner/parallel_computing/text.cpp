/*
 * Builds the text, paths and durations the runners print and log, and does the printing. Whole
 * lines for either stream go through write_line, which first ends a progress line still open on
 * the terminal. Printing a progress line to a terminal raises the shared atomic flag
 * progress_line_open, and the next whole line clears it. The formatting functions share no state.
 */
#include "runner/parallel_computing/text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>

#include "core/msgpack.hpp"
#include "core/progress_output.hpp"

namespace korvanta::parallel {

std::string stamped(std::string_view text) {
    std::string out;
    out.append("[").append(now_text()).append("] ").append(text);
    return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    // A negative duration counts as zero, matches no unit below and comes out as "0ns".
    if (ns < 0) ns = 0;
    struct Unit {
        long long scale;
        int digits;
        const char* name;
    };
    // Largest unit first, since the first match wins. Each scale is 10 to the power of its digits,
    // so a remainder never has more digits than that and the padding below cannot go negative.
    static constexpr Unit kUnits[] = {{1000000000LL, 9, "s"}, {1000000LL, 6, "ms"}, {1000LL, 3, "µs"}};
    for (const Unit& u : kUnits) {
        if (ns >= u.scale) {
            std::string out = std::to_string(ns / u.scale);
            const long long rem = ns % u.scale;
            if (rem != 0) {
                std::string frac = std::to_string(rem);
                // Restores the leading zeros the number lost: 12034500 ns leaves 34500, padded to
                // "034500" and trimmed to "0345", giving 12.0345ms.
                frac.insert(0, static_cast<size_t>(u.digits) - frac.size(), '0');
                while (!frac.empty() && frac.back() == '0') frac.pop_back();
                out += "." + frac;
            }
            return out + u.name;
        }
    }
    return std::to_string(ns) + "ns";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    const auto d = std::chrono::steady_clock::now() - t;
    if (d.count() < 0) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

std::string count_text(uint64_t n, std::string_view singular, std::string_view plural) {
    return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

std::string debug_log_path(const std::string& backup_file) {
    // Matches only at the very start: "backup_a" becomes "log_a", but "out/backup_a" becomes
    // "out/backup_a.log".
    if (backup_file.rfind("backup", 0) == 0) return "log" + backup_file.substr(6);
    return backup_file + ".log";
}

std::string progress_log_path(const std::string& backup_file) { return backup_file + ".progress.jsonl"; }
std::string control_file_path(const std::string& backup_file) { return backup_file + ".control"; }

std::chrono::seconds capped_seconds(uint64_t seconds) {
    constexpr uint64_t kTenYears = 10ULL * 366 * 24 * 3600;
    // The cap comes before the cast, so a huge unsigned value cannot turn negative. Ten years is
    // about 3.2e17 ns, roughly a 29th of the int64_t range.
    return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, kTenYears)));
}

int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
// A progress line was written without its line end.
std::atomic<bool> progress_line_open{false};

void end_progress_line() {
    // Test and clear are one atomic step, so when several threads print at once only one of them
    // writes the line end.
    if (!progress_line_open.exchange(false)) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One write per line, so lines of different threads never interleave.
void write_line(FILE* stream, const std::string& line) {
    end_progress_line();
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}
}  // namespace

void print_line(const std::string& line) { write_line(stdout, line); }
void eprint_line(const std::string& line) { write_line(stderr, line); }

void print_progress_line(const std::string& line) {
    // Redirected, every progress line is whole at once; only a terminal's
    // line is left open for the next to rewrite.
    const bool terminal = text::stdout_is_terminal();
    const std::string out = text::progress_output(line, terminal);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (terminal) progress_line_open.store(true);
}

std::string seconds_text(std::chrono::nanoseconds d) {
    // Adding half a tenth rounds to the nearest: 1.25 s gives 13 tenths, "1.3s", and 0.96 s gives
    // 10, "1s".
    const int64_t tenths = (std::max<int64_t>(0, d.count()) + 50'000'000) / 100'000'000;
    std::string out = std::to_string(tenths / 10);
    // Appended one character at a time: g++ 12 misreads a literal put
    // before a temporary string as an overlapping copy (-Wrestrict).
    if (tenths % 10 != 0) {
        out.push_back('.');
        out.push_back(static_cast<char>('0' + tenths % 10));
    }
    out.push_back('s');
    return out;
}

}  // namespace korvanta::parallel
