/*
 * Estimates the mutual information of paired samples from nearest-neighbour distances. For each
 * point a k-d tree gives the distance to its k-th neighbour in the plane, then the points within
 * that radius are counted along x and along y alone, and digamma values of the counts are
 * averaged. Options selects the norm, the radius adjustment and the counting rule, through which
 * the single-pair and the row-wise entry points share estimate_points. Both entry points check k
 * before the tree is searched, since the search relies on k being at least 1.
 */
#include "information/mutual_information.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::mutual_information {

namespace {

constexpr double kRadiusFloor = 1e-10;
constexpr double kShrink = 1e-12;

struct Point {
    double c[2];
};

double distance(const Point& a, const Point& b, Norm norm) {
    const double dx = std::abs(a.c[0] - b.c[0]), dy = std::abs(a.c[1] - b.c[1]);
    if (norm == Norm::Euclidean) return std::sqrt(dx * dx + dy * dy);
    // std::max would return a NaN dx but drop a NaN dy, so the test makes both cases use the other
    // coordinate. The Euclidean branch yields NaN instead.
    return std::isnan(dx) ? dy : std::max(dx, dy);
}

// A 2-D tree in one array: node i splits on `axis` at its own point.
class KDTree {
public:
    // The tree keeps only a view of the points, which must outlive it and stay unchanged.
    explicit KDTree(std::span<const Point> points) : points_(points) {
        std::vector<uint32_t> order(points.size());
        std::iota(order.begin(), order.end(), 0u);
        nodes_.reserve(points.size());
        root_ = build(order, 0);
    }

    // Distances of the (up to) k nearest points at positive distance from q,
    // as a max-heap.
    void search(const Point& q, size_t k, Norm norm, std::vector<double>& heap) const {
        heap.clear();
        if (root_ >= 0) visit(root_, q, k, norm, heap);
    }

private:
    struct Node {
        uint32_t point;
        uint8_t axis;
        int32_t left = -1, right = -1;
    };

    // The median along the axis becomes the node, smaller or equal values go left and greater or
    // equal ones right, so depth grows with log2 of the count. Five ids give a node from position
    // 2 with two ids on each side. An empty range returns -1, the mark for no child.
    int32_t build(std::span<uint32_t> ids, size_t depth) {
        if (ids.empty()) return -1;
        const uint8_t axis = depth % 2;
        const size_t mid = ids.size() / 2;
        // A total order (NaN last): the selection stays in bounds for any data.
        std::nth_element(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(mid), ids.end(),
                         [&](uint32_t a, uint32_t b) { return NanLast{}(points_[a].c[axis], points_[b].c[axis]); });
        // The node is stored before its children so that its index is fixed; the child links are
        // filled in once the recursion returns them.
        const auto self = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(Node{ids[mid], axis});
        const int32_t left = build(ids.first(mid), depth + 1);
        const int32_t right = build(ids.subspan(mid + 1), depth + 1);
        nodes_[static_cast<size_t>(self)].left = left;
        nodes_[static_cast<size_t>(self)].right = right;
        return self;
    }

    // Visits the side of the split that holds q first, so that the heap fills with close points
    // and the other side can more often be skipped. The heap front is the largest distance kept,
    // the one a closer point replaces.
    void visit(int32_t index, const Point& q, size_t k, Norm norm, std::vector<double>& heap) const {
        const Node& node = nodes_[static_cast<size_t>(index)];
        const Point& p = points_[node.point];
        const double d = distance(q, p, norm);
        if (d > 0) {  // the query itself, its duplicates and NaN distances are no neighbours
            if (heap.size() < k) {
                heap.push_back(d);
                std::push_heap(heap.begin(), heap.end());
            } else if (d < heap.front()) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = d;
                std::push_heap(heap.begin(), heap.end());
            }
        }
        const double cn = p.c[node.axis], cq = q.c[node.axis];
        const int32_t first = cn > cq ? node.left : node.right;
        const int32_t second = cn > cq ? node.right : node.left;
        if (first >= 0) visit(first, q, k, norm, heap);
        if (second < 0) return;
        const double widest = heap.empty() ? INFINITY : heap.front();
        // A point beyond the split is at least |cq - cn| away in either norm. With q at 3, the
        // split at 5 and a full heap whose front is 1.5, the far side is skipped. An equal gap is
        // skipped too, as only a strictly smaller distance replaces the front.
        if (heap.size() < k || widest > std::abs(cq - cn)) visit(second, q, k, norm, heap);
    }

    std::span<const Point> points_;
    std::vector<Node> nodes_;
    int32_t root_ = -1;
};

// ψ̃(0 .. size) in one table.
std::vector<double> digamma_table(size_t size) {
    std::vector<double> t(size + 1);
    for (size_t a = 0; a <= size; ++a) t[a] = digamma_approx(a);
    return t;
}

// Number of sorted values in [lo, hi].
size_t count_closed(std::span<const double> sorted, double lo, double hi) {
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo);
    const auto last = std::upper_bound(sorted.begin(), sorted.end(), hi);
    // Bounds that cross, with lo above hi, can put last before first; the test returns 0 instead
    // of a wrapped difference.
    return last > first ? static_cast<size_t>(last - first) : 0;
}

// Strict comparison and without point i itself; the caller adds 1. One call scans all points, so
// open counting takes quadratic time over a sample.
size_t count_open(std::span<const Point> points, size_t i, int axis, double eps) {
    size_t n = 0;
    const double v = points[i].c[axis];
    for (size_t j = 0; j < points.size(); ++j)
        if (j != i && std::abs(v - points[j].c[axis]) < eps) ++n;
    return n;
}

// The k-th smallest distance from point i to every other point, zeros of
// duplicates included.
double kth_by_direct_pass(std::span<const Point> points, size_t i, size_t k, Norm norm) {
    std::vector<double> d;
    d.reserve(points.size());
    for (size_t j = 0; j < points.size(); ++j)
        if (j != i) d.push_back(distance(points[i], points[j], norm));
    std::sort(d.begin(), d.end(), NanLast{});
    // Needs at least two points, otherwise d is empty and the index wraps.
    return d[std::min(k, d.size()) - 1];
}

double estimate_points(std::span<const Point> points, size_t k, const Options& o, std::span<const double> psi) {
    const size_t n = points.size();
    std::vector<double> eps(n), window(n);
    {
        const KDTree tree(points);
        std::vector<double> heap;
        heap.reserve(k);
        for (size_t i = 0; i < n; ++i) {
            tree.search(points[i], k, o.norm, heap);
            // The search ignores points at distance zero, so duplicates can leave fewer than k
            // entries. With distances 0, 0, 1, 2 and k = 3 the heap holds 1 and 2: the direct pass
            // gives 1, the fallback without it gives 2. If nothing was found and no direct pass is
            // made, d stays 0 and the floor below applies.
            double d = 0.0;
            if (heap.size() == k) d = heap.front();
            else if (o.direct_pass_for_duplicates) d = kth_by_direct_pass(points, i, k, o.norm);
            else if (!heap.empty()) d = heap.front();
            // eps is read by open counting and window by closed counting. Shrinking a closed
            // window by 1e-12 leaves out a neighbour lying exactly on its edge; for d = 0
            // ShrinkWindow gives eps 1e-10 and window 9.9e-11, ShrinkRadius gives 1e-10 for both.
            switch (o.radius) {
                case Radius::Floor: eps[i] = window[i] = std::max(d, kRadiusFloor); break;
                case Radius::ShrinkWindow:
                    eps[i] = std::max(d, kRadiusFloor);
                    window[i] = std::max(eps[i] - kShrink, 0.0);
                    break;
                case Radius::ShrinkRadius: eps[i] = window[i] = std::max(d - kShrink, kRadiusFloor); break;
            }
        }
    }
    std::vector<double> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
        xs[i] = points[i].c[0];
        ys[i] = points[i].c[1];
    }
    // Only closed counting uses binary search and needs sorted columns. Sorting breaks the match
    // with the point index, so the loop below reads x and y from points.
    if (o.counting == Counting::ClosedWindow) {
        sort_nan_last(xs);
        sort_nan_last(ys);
    }
    const double base = psi[n] + psi[k];
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        size_t ax, ay;
        if (o.counting == Counting::ClosedWindow) {
            const double x = points[i].c[0], y = points[i].c[1], t = window[i];
            // The closed count includes the point itself, so it takes no + 1 as the open branch
            // does; the minimum of 1 keeps psi from being read at 0.
            ax = std::max<size_t>(count_closed(xs, x - t, x + t), 1);
            ay = std::max<size_t>(count_closed(ys, y - t, y + t), 1);
        } else {
            ax = count_open(points, i, 0, eps[i]) + 1;
            ay = count_open(points, i, 1, eps[i]) + 1;
        }
        sum += base - psi[ax] - psi[ay];
    }
    const double value = sum / static_cast<double>(n);
    return o.clip_at_zero ? std::max(value, 0.0) : value;
}

std::vector<Point> points_of(std::span<const double> x, std::span<const double> y) {
    std::vector<Point> p(x.size());
    for (size_t i = 0; i < x.size(); ++i) p[i] = Point{{x[i], y[i]}};
    return p;
}

// Leaves the counting rule at the default of Options.
Options row_options(RowVariant v) {
    Options o;
    o.direct_pass_for_duplicates = false;
    o.norm = v == RowVariant::Euclidean ? Norm::Euclidean : Norm::Chebyshev;
    o.radius = (v == RowVariant::Euclidean || v == RowVariant::Chebyshev) ? Radius::ShrinkWindow : Radius::ShrinkRadius;
    o.clip_at_zero = v == RowVariant::Final;
    return o;
}

}  // namespace

// Up to 7 the argument is raised to 8 by the recurrence ψ(x) = ψ(x + 1) - 1/x, with the subtracted
// terms gathered in s; for a = 7 this is the single term -1/7. Zero returns 0.0, where digamma
// itself has a pole.
double digamma_approx(uint64_t a) {
    if (a == 0) return 0.0;
    double x = static_cast<double>(a), s = 0.0;
    if (a <= 7)
        for (; x < 8.0; x += 1.0) s -= 1.0 / x;
    return std::log(x - 0.5) - 0.5 / x + 1.0 / (12.0 * x * x) + s;
}

// Checks nothing itself: x and y must have equal lengths, and k must be at least 1 and below that
// length.
double estimate(std::span<const double> x, std::span<const double> y, uint64_t k, const Options& options) {
    const auto points = points_of(x, y);
    return estimate_points(points, k, options, digamma_table(points.size() + 1));
}

double mutual_information_knn(std::span<const double> x, std::span<const double> y, uint64_t k, Norm norm) {
    require_equal_lengths({named("x", x), named("y", y)}, "x and y must have the same length");
    // Empty input returns 0.0 before k is looked at, so even k = 0 is accepted with it.
    if (x.empty()) return 0.0;
    if (k == 0) throw_value("k must be positive");
    // A point has only n - 1 others, so k can be at most n - 1.
    if (k >= x.size()) throw_value("k must be less than the length of the arrays");
    Options o;
    o.norm = norm;
    o.counting = norm == Norm::Euclidean ? Counting::ClosedWindow : Counting::OpenWindow;
    return estimate(x, y, k, o);
}

std::vector<double> mutual_information_2d(const View2<double>& a, const View2<double>& b, uint64_t k,
                                          RowVariant variant) {
    require_equal_lengths({{"a", a.rows}, {"b", b.rows}}, "a and b must have the same number of rows", "rows");
    if (a.rows == 0) throw_value("arrays must not be empty");
    if (k == 0) throw_value("k must be positive");
    const Options o = row_options(variant);
    std::map<size_t, std::vector<double>> digamma_cache;  // per sample size, for this call
    // Rows start as NaN and keep it when too few pairs remain; differing column counts return NaN
    // for all rows instead of raising.
    std::vector<double> out(a.rows, NAN);
    if (a.cols == 0 || a.cols != b.cols) return out;
    std::vector<Point> points;
    for (size_t i = 0; i < a.rows; ++i) {
        points.clear();
        for (size_t j = 0; j < a.cols; ++j) {
            const double x = a(i, j), y = b(i, j);
            // A pair is dropped when either side is NaN or infinite, so the sample size can differ
            // from row to row.
            if (std::isfinite(x) && std::isfinite(y)) points.push_back(Point{{x, y}});
        }
        // As in the single-pair function, k must be below the sample size: with k = 3, three
        // usable pairs give NaN and four give an estimate.
        if (points.size() <= k) continue;
        // The table depends only on the sample size, so rows with equally many usable pairs share
        // one. A new entry starts empty and is filled before use.
        auto [it, fresh] = digamma_cache.try_emplace(points.size());
        if (fresh) it->second = digamma_table(points.size() + 1);
        out[i] = estimate_points(points, k, o, it->second);
    }
    return out;
}

}  // namespace korvanta::mutual_information
