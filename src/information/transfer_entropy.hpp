// Transfer entropy from a lagged source series to a target series, over
// rank classes, for clean data and for data with missing values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvanta::transfer_entropy {

// Rank classes 1..c by a stable sort of positions (the last class takes the
// remainder); every label is c when there are fewer values than classes.
// NaN among two or more values and c = 0 are refused (ValueError).
std::vector<double> discretize(std::span<const double> values, uint64_t c);

// Rank classes of the non-NaN values (one class per value when there are
// fewer than c of them); NaN positions get label 0; c = 0 is refused.
std::vector<double> discretize_safe(std::span<const double> values, uint64_t c);

// The plain reduction: the source class is looked up among the target-class
// counts, so a class that never occurs as target gives -inf.
double transfer_entropy(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c);

// Pairwise deletion of NaN, then the reduction by source-class counts; c = 0
// is refused before anything else, as in the plain form.
double transfer_entropy_safe(std::span<const double> x, std::span<const double> y, uint64_t k, uint64_t c);

}  // namespace korvanta::transfer_entropy
