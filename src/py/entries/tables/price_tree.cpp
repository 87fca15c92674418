// The PriceTree class: an instance holds one tree of price levels; the build
// replaces it, the properties and views read it.

#include <string_view>
#include <utility>
#include <vector>

#include "py/binding.hpp"
#include "py/borrow.hpp"
#include "py/view.hpp"
#include "tables/price_tree.hpp"

namespace korvanta::entries {
namespace {

using tables::TreeFeatures;

// Exposes a tree of price levels as a Python class in which each instance owns one C++ tree.
// Creation attaches a new tree, build_tree refills it from three arrays under exclusive access,
// and methods and properties read it under shared access that lasts until the Python result
// exists. The reading methods share one wrapper that gets its reader as a template argument, while
// the properties share one getter that finds its reader in the closure pointer. Calls that can
// throw run inside py::boundary, since the functions handed to the interpreter must not let a C++
// exception out.
struct PriceTreeObject {
    PyObject_HEAD
    tables::PriceTree* tree;
    // Never set explicitly: tp_alloc returns zeroed memory, so a new instance starts with 0 here.
    int64_t access;  // see py/borrow.hpp
};

// The cast holds because PyObject_HEAD is the first member, so both pointers have the same
// address.
PriceTreeObject* as_tree(PyObject* self) { return reinterpret_cast<PriceTreeObject*>(self); }

PyObject* price_tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::boundary([&]() -> PyObject* {
        // The empty name list together with a format without units makes PriceTree() refuse every
        // positional and keyword argument; the text after the colon is the name used in the error.
        static const char* no_names[] = {nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":PriceTree", const_cast<char**>(no_names)))
            throw py::PythonError();
        // The wrapper owns the instance until release. If creating the tree throws, the instance
        // is deallocated with tree still null, and deleting a null pointer does nothing.
        py::Object self = py::Object::checked(type->tp_alloc(type, 0));
        as_tree(self.get())->tree = new tables::PriceTree();
        return self.release();
    });
}

void price_tree_dealloc(PyObject* self) {
    delete as_tree(self)->tree;  // nodes in one vector: no recursion at any height
    // Instances of a heap type hold a reference to their type. The type must be read before the
    // memory is freed, and its reference dropped only after tp_free has been called through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The $self marker tells Python's signature support that the first parameter is already bound, so
// help() shows only the three arrays.
constexpr char kBuildDoc[] = "build_tree($self, times, prices, volumes)\n--\n\n";
// The same parameters without the instance, for the argument layer.
constexpr char kBuildParams[] = "build_tree(times, prices, volumes)";

PyObject* build_tree(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::boundary([&]() -> PyObject* {
        // Parsed on the first call and kept for all later ones.
        static const py::Signature sig = py::Signature::parse(kBuildParams);
        py::Args args(sig, argv, nargs, kwnames);
        // Taken before the arrays are converted and held until the build has returned, so no
        // reader of the same instance can overlap with the replacement of the tree.
        py::ExclusiveAccess writing(as_tree(self)->access);
        const auto times = args.get<py::Array<int64_t, 1>>("times");
        const auto prices = args.get<py::Array<double, 1>>("prices");
        const auto volumes = args.get<py::Array<double, 1>>("volumes");
        // The views refer to the three arrays above, which therefore have to stay alive until
        // build returns.
        as_tree(self)->tree->build(py::view(times), py::view(prices), py::view(volumes));
        return py::none().release();
    });
}

// A reader's body runs with shared access; it also covers the building of
// the Python result.
template <py::Object (*Read)(const tables::PriceTree&)>
PyObject* view(PyObject* self, PyObject*) noexcept {
    return py::boundary([&]() -> PyObject* {
        py::SharedAccess reading(as_tree(self)->access);
        return Read(*as_tree(self)->tree).release();
    });
}

py::Object tree_structure(const tables::PriceTree& tree) { return py::to_python(tree.structure_text()); }

// Python receives a (nodes, edges) tuple, both parts taken from the same visualization object.
py::Object visualization_data(const tables::PriceTree& tree) {
    const tables::TreeVisualization v = tree.visualization();
    return py::tuple(py::to_python(v.nodes), py::to_python(v.edges));
}

py::Object tree_statistics(const tables::PriceTree& tree) { return py::to_python(tree.statistics()); }

// Builds a dict of dicts, group name to feature name to value. Each inner dict is filled
// completely before it is handed to the outer one.
py::Object all_features(const tables::PriceTree& tree) {
    py::Dict groups;
    for (const auto& [group, features] : tree.grouped_features()) {
        py::Dict inner;
        for (const auto& [key, value] : features) inner.set(key, value);
        groups.set(group, inner.take());
    }
    return groups.take();
}

constexpr char kStructureDoc[] = "get_tree_structure($self)\n--\n\n";
constexpr char kVisualizationDoc[] = "get_visualization_data($self)\n--\n\n";
constexpr char kStatisticsDoc[] = "get_tree_statistics($self)\n--\n\n";
constexpr char kFeaturesDoc[] = "get_all_features($self)\n--\n\n";

// The table needs static storage because the type keeps pointers into it. build_tree has four
// parameters, unlike a plain PyCFunction, so it is cast by way of a neutral function pointer, and
// its flags make the interpreter call it with the true signature; flags and function must change
// together. The null entry ends the table.
PyMethodDef kMethods[] = {
    {"build_tree", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&build_tree)),
     METH_FASTCALL | METH_KEYWORDS, kBuildDoc},
    {"get_tree_structure", &view<tree_structure>, METH_NOARGS, kStructureDoc},
    {"get_visualization_data", &view<visualization_data>, METH_NOARGS, kVisualizationDoc},
    {"get_tree_statistics", &view<tree_statistics>, METH_NOARGS, kStatisticsDoc},
    {"get_all_features", &view<all_features>, METH_NOARGS, kFeaturesDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the read-only properties, in their declaration order -----------------

using Getter = py::Object (*)(const TreeFeatures&);

// Serves every property of the class: the closure holds the address of a function that picks one
// value out of the features. A table entry without a closure would call a null pointer.
PyObject* get_property(PyObject* self, void* closure) noexcept {
    return py::boundary([&]() -> PyObject* {
        py::SharedAccess reading(as_tree(self)->access);
        return reinterpret_cast<Getter>(closure)(as_tree(self)->tree->features()).release();
    });
}

// The field name is used twice, as the Python attribute and as the member of TreeFeatures, so
// renaming the member renames the property. The unary plus turns the captureless lambda into a
// plain function pointer that fits the closure slot, and the null setter makes the property
// read-only.
#define KORVANTA_TREE_PROPERTY(field) \
    {#field, &get_property, nullptr, nullptr, \
     reinterpret_cast<void*>(+[](const TreeFeatures& f) { return py::to_python(f.field); })}

// The two ranges are written out because each joins two members into a (low, high) or (earliest,
// latest) tuple, which the macro cannot express. As with the methods, the null row ends the table.
PyGetSetDef kProperties[] = {
    KORVANTA_TREE_PROPERTY(min_depth),
    KORVANTA_TREE_PROPERTY(max_depth),
    KORVANTA_TREE_PROPERTY(avg_depth),
    KORVANTA_TREE_PROPERTY(total_nodes),
    KORVANTA_TREE_PROPERTY(leaf_nodes),
    KORVANTA_TREE_PROPERTY(internal_nodes),
    KORVANTA_TREE_PROPERTY(leaf_internal_ratio),
    KORVANTA_TREE_PROPERTY(degree_one_nodes),
    KORVANTA_TREE_PROPERTY(degree_two_nodes),
    KORVANTA_TREE_PROPERTY(degree_ratio),
    KORVANTA_TREE_PROPERTY(avg_balance_factor),
    KORVANTA_TREE_PROPERTY(max_balance_factor),
    KORVANTA_TREE_PROPERTY(skewness),
    KORVANTA_TREE_PROPERTY(avg_path_length),
    KORVANTA_TREE_PROPERTY(max_path_length),
    KORVANTA_TREE_PROPERTY(avg_subtree_nodes),
    KORVANTA_TREE_PROPERTY(max_subtree_nodes),
    KORVANTA_TREE_PROPERTY(min_width),
    KORVANTA_TREE_PROPERTY(max_width),
    KORVANTA_TREE_PROPERTY(avg_width),
    KORVANTA_TREE_PROPERTY(completeness),
    KORVANTA_TREE_PROPERTY(density),
    KORVANTA_TREE_PROPERTY(critical_nodes),
    KORVANTA_TREE_PROPERTY(asl),
    KORVANTA_TREE_PROPERTY(wpl),
    KORVANTA_TREE_PROPERTY(diameter),
    KORVANTA_TREE_PROPERTY(total_volume),
    KORVANTA_TREE_PROPERTY(avg_volume_per_node),
    {"price_range", &get_property, nullptr, nullptr,
     reinterpret_cast<void*>(+[](const TreeFeatures& f) { return py::tuple(f.min_price, f.max_price); })},
    {"time_range", &get_property, nullptr, nullptr,
     reinterpret_cast<void*>(+[](const TreeFeatures& f) { return py::tuple(f.earliest_time, f.latest_time); })},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KORVANTA_TREE_PROPERTY

}  // namespace

void add_PriceTree(PyObject* module) {
    // The slot array and the spec may live on the stack, since they are read only while the type
    // is being created; the method and property tables they point to must outlive it.
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&price_tree_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&price_tree_dealloc)},
        {Py_tp_methods, kMethods},
        {Py_tp_getset, kProperties},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, so self is always laid out
    // exactly as PriceTreeObject.
    PyType_Spec type_form{"korvanta.PriceTree", sizeof(PriceTreeObject), 0, Py_TPFLAGS_DEFAULT, slots};
    py::Object type = py::Object::checked(PyType_FromModuleAndSpec(module, &type_form, nullptr));
    py::add_to_module(module, "PriceTree", std::move(type));
}

}  // namespace korvanta::entries
