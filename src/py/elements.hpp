// The elements of a 1-D array argument in element order, whatever its
// strides: the array's own memory when it is contiguous, else a copy.
//
//   auto times = args.get<py::Elements<double>>("times");
//   kernel(times.span());
#pragma once

#include <span>
#include <vector>

#include "py/array.hpp"

namespace korvanta::py {

template <class T>
class Elements {
public:
    explicit Elements(PyObject* o) : array_(o) {
        if (array_.is_contiguous()) {
            view_ = array_.span();
        } else {
            copy_ = array_.to_vector();
            view_ = copy_;
        }
    }
    Elements(const Elements&) = delete;
    Elements& operator=(const Elements&) = delete;
    // A moved vector keeps its buffer, so the view stays valid.
    Elements(Elements&&) noexcept = default;

    std::span<const T> span() const { return view_; }
    size_t size() const { return view_.size(); }

private:
    Array<T, 1> array_;
    std::vector<T> copy_;
    std::span<const T> view_;
};

template <class T>
struct Convert<Elements<T>> {
    static Elements<T> from(PyObject* o) { return Elements<T>(o); }
};

}  // namespace korvanta::py
