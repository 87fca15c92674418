"""Exact legacy style neutralisation against a numpy reference."""
import numpy as np
import pytest

import korvanta
from screening_reference import neutralize
from style_factor_sample import stock_codes, trading_dates, write_style_file

FUNCTIONS = [korvanta.tail_v4_neutralize_block_exact, korvanta.tail_v5_neutralize_block_exact]
CODES = stock_codes(48)
DATES = trading_dates(3)


@pytest.fixture(scope="module")
def style(tmp_path_factory):
    """Style file on six-digit codes for dates 0 and 1 (date 2 is absent)."""
    path = tmp_path_factory.mktemp("style") / "style.parquet"
    truth = write_style_file(path, DATES[:2], [c[:6] for c in CODES], seed=5)
    return str(path), truth


def reference(truth, dates, stocks, block, rank_before, min_valid):
    """beta = sum_k P[:, row_k] * y_k with P = pinv(X), residual y - X beta."""
    return neutralize(block, dates, stocks, truth, min_valid, rank_before, operator=np.linalg.pinv)


def sample_block(seed=0, factors=3):
    rng = np.random.default_rng(seed)
    block = rng.standard_normal((len(DATES), len(CODES) + 2, factors)).astype(np.float32)
    block[0, 3, 0] = np.nan
    block[1, 5, 1] = np.inf
    return block


STOCKS = CODES + ["999999.SH", "123"]  # two stocks without style rows


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize("rank_before,min_valid", [(True, 12), (False, 12), (True, 48), (False, 0)])
def test_matches_pinv_reference(style, fn, rank_before, min_valid):
    path, truth = style
    block = sample_block()
    got = fn(path, DATES, STOCKS, block, rank_before=rank_before, min_valid=min_valid)
    want = reference(truth, DATES, STOCKS, block, rank_before, min_valid)
    assert got.dtype == np.float32 and got.shape == block.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4 * len(CODES))
    assert np.isnan(got[2]).all()  # a date the style data lacks
    assert np.isnan(got[:, -2:]).all()  # stocks without style rows


def test_strided_block_and_codes_without_suffix(style):
    path, truth = style
    block = np.asfortranarray(sample_block(seed=1))[:, :, ::-1]
    stocks = [c[:6] for c in CODES] + ["999999", "123"]
    got = korvanta.tail_v4_neutralize_block_exact(path, DATES, stocks, block)
    np.testing.assert_allclose(got, reference(truth, DATES, stocks, np.ascontiguousarray(block), True, 12),
                               rtol=1e-4, atol=5e-3)


def test_unaligned_block_reads_like_its_copy(style):
    """A block whose elements sit off the 4-byte alignment is read in place, value for value."""
    path, _ = style
    dense = sample_block(seed=2)
    raw = np.zeros(dense.nbytes + 1, np.uint8)
    block = np.frombuffer(raw.data, dtype=np.float32, count=dense.size, offset=1).reshape(dense.shape)
    raw[1:] = np.frombuffer(dense.tobytes(), np.uint8)
    assert not block.flags.aligned
    got = korvanta.tail_v4_neutralize_block_exact(path, DATES, STOCKS, block)
    np.testing.assert_array_equal(got, korvanta.tail_v4_neutralize_block_exact(path, DATES, STOCKS, dense))


def test_shapes_and_errors(style, tmp_path):
    path, _ = style
    fn = korvanta.tail_v4_neutralize_block_exact
    empty = fn(path, DATES, STOCKS, np.zeros((3, len(STOCKS), 0), np.float32))
    assert empty.shape == (3, len(STOCKS), 0)
    with pytest.raises(RuntimeError, match="legacy neutralize exact 输入形状不匹配"):
        fn(path, DATES, STOCKS[:-1], sample_block())
    with pytest.raises(RuntimeError, match="获取文件元数据失败"):
        fn(str(tmp_path / "missing.parquet"), DATES, STOCKS, sample_block())
    with pytest.raises(TypeError, match="factor_block"):
        fn(path, DATES, STOCKS, sample_block().astype(np.float64))
    with pytest.raises(OverflowError):
        fn(path, [2**40] * 3, STOCKS, sample_block())
    with pytest.raises(OverflowError):
        fn(path, DATES, STOCKS, sample_block(), min_valid=-1)


@pytest.mark.parametrize("cls", [korvanta.TailV4LegacyStyleData, korvanta.TailV5LegacyStyleData])
def test_class_loads_once_and_matches_the_function(style, tmp_path, cls):
    path, _ = style
    copy = tmp_path / "style.parquet"
    copy.write_bytes(open(path, "rb").read())
    data = cls(str(copy))
    copy.unlink()  # later calls never read the file again
    block = sample_block(seed=2)
    want = korvanta.tail_v4_neutralize_block_exact(path, DATES, STOCKS, block, False, 5)
    got = data.neutralize_block_exact(DATES, STOCKS, block, rank_before=False, min_valid=5)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(data.neutralize_block_exact(DATES, STOCKS, block),
                                  korvanta.tail_v4_neutralize_block_exact(path, DATES, STOCKS, block))
    assert cls.neutralize_block_exact.__text_signature__ == (
        "($self, dates, stocks, factor_block, rank_before=..., min_valid=...)")
    with pytest.raises(RuntimeError, match="legacy neutralize exact 输入形状不匹配"):
        data.neutralize_block_exact(DATES[:2], STOCKS, block)
    with pytest.raises(TypeError, match="rank_before"):
        data.neutralize_block_exact(DATES, STOCKS, block, rank_before=None)
    with pytest.raises(RuntimeError, match="获取文件元数据失败"):
        cls(str(tmp_path / "missing.parquet"))
    with pytest.raises(TypeError):
        cls(3)
