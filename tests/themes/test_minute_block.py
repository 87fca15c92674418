"""The minute block argument shared by the scatter and the expansion: shape
checks in their order, and any memory layout read in logical order."""
import sys
from pathlib import Path

import numpy as np
import pytest

import korvanta

sys.path.insert(0, str(Path(__file__).parent))
from segment_reference import random_block  # noqa: E402

READERS = {
    "scatter": lambda block: korvanta.get_theme_cluster_scatter_3d(block, 4),
    "expansion": lambda block: korvanta.compute_theme_feature_expansion_from_minute(block, 4, 3),
}


def flatten(result):
    out = []
    for item in result:
        out.extend(flatten(item) if isinstance(item, list) else [np.asarray(item)])
    return out


def assert_same(a, b):
    for x, y in zip(flatten(a), flatten(b), strict=True):
        np.testing.assert_array_equal(x, y)


@pytest.fixture(scope="module")
def block():
    return random_block(np.random.default_rng(21), n_days=2, n_minutes=70, n_stocks=24, n_fields=36)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("shape, message", [
    ((2, 3, 4), "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
    ((1, 2, 3, 4, 34), "minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"),
    ((1, 2, 3, 33), "minute_data字段数不足，至少需要34列"),
    ((0, 2, 3, 33), "minute_data字段数不足，至少需要34列"),
    ((0, 2, 3, 34), "minute_data至少需要1天数据"),
])
def test_shape_checks_in_order(reader, shape, message):
    with pytest.raises(ValueError) as info:
        READERS[reader](np.ones(shape))
    assert str(info.value) == message


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_other_dtypes_are_refused(reader, dtype):
    with pytest.raises(TypeError):
        READERS[reader](np.ones((1, 2, 3, 34), dtype=dtype))


LAYOUTS = {
    "transposed": lambda b: np.ascontiguousarray(b.transpose(3, 2, 1, 0)).transpose(3, 2, 1, 0),
    "fortran": np.asfortranarray,
    "sliced": lambda b: b[:, ::2, ::-1, :],
    "field view": lambda b: np.concatenate([b, b[..., :5]], axis=3)[..., :36],
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_layout_reads_as_its_contiguous_copy(reader, layout, block):
    view = LAYOUTS[layout](block)
    assert_same(READERS[reader](np.ascontiguousarray(view)), READERS[reader](view))


@pytest.mark.parametrize("reader", READERS)
def test_fields_after_the_34th_are_not_read(reader, block):
    assert_same(READERS[reader](block), READERS[reader](block[..., :34].copy()))


def test_missing_lows_remove_range_and_close_location(block):
    b = block.copy()
    b[..., 3] = np.nan
    _, scalars, _, names = korvanta.compute_theme_feature_expansion_from_minute(b, 4, 3)
    _, plain, _, _ = korvanta.compute_theme_feature_expansion_from_minute(block, 4, 3)
    col = dict(zip(names, scalars))
    assert np.isnan(col["range_deviation"]).all() and np.isnan(col["close_location_deviation"]).all()
    # The summary of dimension 3 does not read the lows: the themes stay.
    np.testing.assert_array_equal(col["return_deviation"], dict(zip(names, plain))["return_deviation"])
