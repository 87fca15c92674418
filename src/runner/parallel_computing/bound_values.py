# The values a functools.partial binds come once, with a child's first
# request ("bound_values", pickled), and are unpickled at their first use:
# the code of each task finds them through _bound_values.
_bound_pickle = None
_bound = None


def keep_bound_values(request):
    global _bound_pickle, _bound
    data = request.get("bound_values")
    if data is not None:
        _bound_pickle, _bound = data, None


def bound_values():
    global _bound
    if _bound is None:
        if _bound_pickle is None:
            raise RuntimeError("the values that functools.partial binds did not reach this process")
        import pickle
        _bound = pickle.loads(_bound_pickle)
    return _bound
