// Python entries of the string proximity search.

#include <string>
#include <vector>

#include "py/binding.hpp"
#include "tables/text/string_proximity.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

// Measures how close strings are, for one pair or for all pairs of a list, each with or without a
// tolerance. The entries only convert: arguments become texts and an optional count, the search
// itself runs in the tables library, and the result goes back as a float or a square array. The
// two matrix entries return one flat buffer that is given its (k, k) shape here.
constexpr char kCheckStringProximityDoc[] =
    "check_string_proximity(word1, word2)\n--\n\n"
    "计算两个字符串的接近度（最少操作次数）\n\n"
    "操作：交换前四个字节中的两个字节，或交换文本中同时出现的两个数字。\n"
    "返回所需的最少操作次数（最多6次），无法转换时返回NaN。";

// The order of the two words is kept on the way to the search, so word1 is the start and word2 the
// target.
py::Object check_string_proximity_impl(const py::Args& args) {
    const auto word1 = args.get<py::DataText>("word1").text;
    const auto word2 = args.get<py::DataText>("word2").text;
    return py::to_python(tb::string_proximity(word1, word2));
}

constexpr char kCheckStringProximityMatrixDoc[] =
    "check_string_proximity_matrix(words)\n--\n\n"
    "计算字符串数组中所有字符串对之间的接近度矩阵\n\n"
    "返回形状为(k, k)的float64数组，第i行第j列为words[i]到words[j]的接近度。";

py::Object check_string_proximity_matrix_impl(const py::Args& args) {
    const auto words = py::texts(args.get<std::vector<py::DataText>>("words"));
    // The library's buffer must hold k * k values in row order. With three words, the value for
    // words[1] to words[2] sits at position 1 * 3 + 2 = 5. An empty list gives a (0, 0) array.
    const size_t k = words.size();
    return py::array(tb::string_proximity_matrix(words), {k, k});
}

constexpr char kCheckStringProximityWithToleranceDoc[] =
    "check_string_proximity_with_tolerance(word1, word2, tolerance=...)\n--\n\n"
    "计算两个字符串的接近度（最少操作次数），支持宽限参数\n\n"
    "tolerance: 允许不同的字符个数，默认0（此时与check_string_proximity相同）。";

py::Object check_string_proximity_with_tolerance_impl(const py::Args& args) {
    const auto word1 = args.get<py::DataText>("word1").text;
    const auto word2 = args.get<py::DataText>("word2").text;
    // The default is spelled as uint64_t so that its type equals the one requested. Left out, it
    // means no differing characters are allowed.
    const auto tolerance = args.get<uint64_t>("tolerance", uint64_t{0});
    return py::to_python(tb::string_proximity_with_tolerance(word1, word2, tolerance));
}

constexpr char kCheckStringProximityMatrixWithToleranceDoc[] =
    "check_string_proximity_matrix_with_tolerance(words, tolerance=...)\n--\n\n"
    "计算字符串数组中所有字符串对之间的接近度矩阵，支持宽限参数\n\n"
    "返回形状为(k, k)的对称float64数组。";

// One tolerance applies to every pair of the list, so a matrix cannot mix strict and lenient
// comparisons.
py::Object check_string_proximity_matrix_with_tolerance_impl(const py::Args& args) {
    const auto words = py::texts(args.get<std::vector<py::DataText>>("words"));
    const auto tolerance = args.get<uint64_t>("tolerance", uint64_t{0});
    const size_t k = words.size();
    return py::array(tb::string_proximity_matrix_with_tolerance(words, tolerance), {k, k});
}

}  // namespace

const py::Function& check_string_proximity =
    py::fastcall<check_string_proximity_impl, kCheckStringProximityDoc>();
const py::Function& check_string_proximity_matrix =
    py::fastcall<check_string_proximity_matrix_impl, kCheckStringProximityMatrixDoc>();
const py::Function& check_string_proximity_with_tolerance =
    py::fastcall<check_string_proximity_with_tolerance_impl, kCheckStringProximityWithToleranceDoc>();
const py::Function& check_string_proximity_matrix_with_tolerance =
    py::fastcall<check_string_proximity_matrix_with_tolerance_impl, kCheckStringProximityMatrixWithToleranceDoc>();

}  // namespace korvanta::entries
