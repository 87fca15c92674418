// LZ76 complexity of a symbolised series: the phrase count, its
// normalisation and statistics of the phrase lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::lz_complexity {

// How the two entry points differ where the data are unusual.
enum class Variant {
    Plain,     // NaN sorts last when thresholds are cut; too few symbols normalise to NaN
    Detailed,  // NaN among thresholds is an internal failure; no symbol-count test
};

// One byte per value: quantile thresholds in the given order, else the 0/1
// rule, else codes of first appearance (modulo 256).
std::vector<uint8_t> symbolize(std::span<const double> values, const std::optional<std::vector<double>>& quantiles,
                               Variant variant);

struct Phrases {
    std::vector<size_t> starts, lengths;
    size_t count() const { return lengths.size(); }
};

// Exhaustive history up to 64 symbols, the suffix automaton of the prefix
// from 65 on.
Phrases parse(std::span<const uint8_t> symbols);

double lz_complexity(std::span<const double> values, const std::optional<std::vector<double>>& quantiles,
                     bool normalize);

// The statistics in output order; empty for an empty series.
std::vector<std::pair<std::string, double>> lz_complexity_detailed(
    std::span<const double> values, const std::optional<std::vector<double>>& quantiles, bool normalize);

}  // namespace korvanta::lz_complexity
