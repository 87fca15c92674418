// The three-line status area pinned to the bottom of the terminal while a
// candidate run works: rows R-2 .. R, with everything else scrolling above
// them. R is the terminal's row count on standard output, 24 when it cannot
// be queried. Where standard output is no terminal (a file, a pipe) the
// control sequences would be bytes of the text: each redraw is written as
// three plain lines instead, and the set-up and the reset write nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::screening {

// The row count of the terminal on standard output, 24 when unknown or 0.
uint16_t terminal_rows();

// The control sequences of each operation for a terminal of `rows` rows.
std::string status_init_sequence(uint16_t rows);
std::string status_update_sequence(uint16_t rows, std::string_view line1, std::string_view line2,
                                   std::string_view line3);
std::string status_reset_sequence(uint16_t rows);
// A redraw where standard output is no terminal: the three lines, each ended.
std::string status_plain_lines(std::string_view line1, std::string_view line2, std::string_view line3);

// Write to standard output, as above, and flush (errors are ignored).
void init_status_line();
void update_status_line(std::string_view line1, std::string_view line2, std::string_view line3);
void reset_status_line();

}  // namespace korvanta::screening
