// Per-date style neutralisation of a (dates x stocks x factors) block against
// a (dates x stocks x styles) exposure cube.
//
// Refit: every (date, factor) is fitted anew on exactly the stocks where the
// factor has a value. Legacy: one operator per date over all style-valid
// stocks, applied to every factor (missing values count as zeros).
#pragma once

#include <cstddef>
#include <vector>

#include "core/view.hpp"

namespace korvanta::block_neutralizer {

enum class Path { Refit, Legacy };

struct NeutralizeOptions {
    bool rank_before = true;  // regress the ordinal ranks 1..m instead of the values
    size_t min_valid = 12;    // least stocks of a date, and of a factor on it
};

// The C-ordered (D, N, F) residual block, NaN where no regression ran.
// Computes in 64-bit floats whatever In and Out are; dates run in parallel
// on the process-wide pool. ValueError when the date or stock axes differ.
template <class In, class Out>
std::vector<Out> neutralize_block(const View3<In>& style_cube,
                                  const View3<In>& factor_block, Path path,
                                  const NeutralizeOptions& options);

extern template std::vector<double> neutralize_block<double, double>(
    const View3<double>&, const View3<double>&, Path, const NeutralizeOptions&);
extern template std::vector<double> neutralize_block<float, double>(
    const View3<float>&, const View3<float>&, Path, const NeutralizeOptions&);
extern template std::vector<float> neutralize_block<float, float>(
    const View3<float>&, const View3<float>&, Path, const NeutralizeOptions&);

}  // namespace korvanta::block_neutralizer
