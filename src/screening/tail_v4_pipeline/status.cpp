/*
 * Keeps a three-line status area at the bottom of a terminal by writing escape sequences to
 * stdout. Init limits scrolling to the rows above, update repaints the area and reset gives the
 * full screen back; each asks for the row count anew. Without a terminal, update prints plain
 * lines and the other two only flush.
 */
#include "screening/tail_v4_pipeline/status.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace korvanta::screening {

namespace {

constexpr char kEsc = '\x1b';

std::string cursor_to(unsigned row) { return std::string(1, kEsc) + "[" + std::to_string(row) + ";1H"; }
std::string erase_line() { return std::string(1, kEsc) + "[K"; }

bool on_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Flushes even for empty `bytes`, so output buffered earlier still appears.
void emit(const std::string& bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

uint16_t terminal_rows() {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return 24;
    return ws.ws_row;
}

std::string status_init_sequence(uint16_t rows) {
    if (rows <= 4) return {};
    // With 24 rows, scrolling covers rows 1 to 21. A region needs at least two rows, hence the
    // limit above: 5 rows give 1 to 2.
    return std::string(1, kEsc) + "[1;" + std::to_string(rows - 3) + "r";
}

std::string status_update_sequence(uint16_t rows, std::string_view line1, std::string_view line2,
                                   std::string_view line3) {
    if (rows <= 3) return {};
    // ESC 7 saves the cursor and ESC 8 restores it, so ordinary output continues where it was.
    std::string out = std::string(1, kEsc) + "7";
    const std::string_view lines[] = {line1, line2, line3};
    for (unsigned k = 0; k < 3; ++k) out += cursor_to(rows - 2u + k) + erase_line() + std::string(lines[k]);
    return out + kEsc + "8";
}

std::string status_reset_sequence(uint16_t rows) {
    // Lifts the scroll limit before clearing the three rows; the cursor stays on the last one
    // cleared.
    std::string out = std::string(1, kEsc) + "[r";
    // A terminal of fewer than 3 rows has no area: its rows are clamped to row 1.
    for (unsigned i = 0; i < 3; ++i) {
        const int row = static_cast<int>(rows) - 2 + static_cast<int>(i);
        out += cursor_to(static_cast<unsigned>(row < 1 ? 1 : row)) + erase_line();
    }
    return out;
}

std::string status_plain_lines(std::string_view line1, std::string_view line2, std::string_view line3) {
    std::string out;
    for (const std::string_view line : {line1, line2, line3}) out.append(line).push_back('\n');
    return out;
}

void init_status_line() { emit(on_terminal() ? status_init_sequence(terminal_rows()) : std::string()); }

void update_status_line(std::string_view line1, std::string_view line2, std::string_view line3) {
    emit(on_terminal() ? status_update_sequence(terminal_rows(), line1, line2, line3)
                       : status_plain_lines(line1, line2, line3));
}

void reset_status_line() { emit(on_terminal() ? status_reset_sequence(terminal_rows()) : std::string()); }

}  // namespace korvanta::screening
