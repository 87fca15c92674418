// The three-line status area pinned to the bottom of the terminal while a
// candidate run works: rows R-2 .. R, with everything else scrolling above
// them. R is the terminal's row count on standard output, 24 when it cannot
// be queried (a file or a pipe gets the same control sequences as text).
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

// Write the sequences to standard output and flush (errors are ignored).
void init_status_line();
void update_status_line(std::string_view line1, std::string_view line2, std::string_view line3);
void reset_status_line();

}  // namespace korvanta::screening
