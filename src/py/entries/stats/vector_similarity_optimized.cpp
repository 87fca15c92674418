// Python entries of the vector similarity matrices.

#include <vector>

#include "py/binding.hpp"
#include "stats/vector_similarity_optimized.hpp"

namespace korvanta::entries {

namespace {

constexpr char kVectorSimilarityDoc[] = "vector_similarity_matrices(arr1, arr2, arr3)\n--\n\n";
constexpr char kCosineSimilarityDoc[] = "cosine_similarity_matrix(arr1, arr2, arr3)\n--\n\n";

// WithProducts decides both what is computed and what is returned: a pair of matrices (products,
// cosines), or the cosine matrix alone.
template <bool WithProducts>
py::Object similarity_impl(const py::Args& args) {
    const auto x = args.get<py::Array<double, 1>>("arr1").to_vector();
    const auto y = args.get<py::Array<double, 1>>("arr2").to_vector();
    const auto z = args.get<py::Array<double, 1>>("arr3").to_vector();
    // Has to come before the sizing below, which takes n from x alone and uses it for all three
    // vectors.
    stats::check_vector_lengths(x.size(), y.size(), z.size());
    const size_t n = x.size();
    // Each matrix holds n * n doubles, so n = 1000 takes 8 MB; the products stay empty when they
    // are not returned.
    std::vector<double> products(WithProducts ? n * n : 0), cosines(n * n);
    // The null is passed explicitly because data() of an empty vector need not be null.
    stats::vector_similarity(x, y, z, WithProducts ? products.data() : nullptr, cosines.data());
    if constexpr (WithProducts)
        return py::tuple(py::array(std::move(products), {n, n}), py::array(std::move(cosines), {n, n}));
    else
        return py::array(std::move(cosines), {n, n});
}

}  // namespace

const py::Function& vector_similarity_matrices = py::fastcall<similarity_impl<true>, kVectorSimilarityDoc>();
const py::Function& cosine_similarity_matrix = py::fastcall<similarity_impl<false>, kCosineSimilarityDoc>();

}  // namespace korvanta::entries
