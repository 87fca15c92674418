"""A projection a power cut left unfinished: the header names an area that
is not whole. With the idx saying not projected, the store is read as its
chunks and the next writer cuts the area off, so that the store is projected
again; with the idx saying projected, it is damage and refused."""
import math
import os
import struct

import pyarrow.parquet as pq
import pytest

import korvanta
import store_files as sf

NAMES = ["alpha", "beta", "gamma"]
DATES = (20240105, 20240113, 20240121)  # all in shard 1 of a sharded store
CALENDAR = [20240104, 20240105]


def clean_store():
    """Three chunks of four records, the middle one compressed."""
    s = sf.Store(NAMES)
    for c, date in enumerate(DATES):
        s.add([(date, f"{600000 + r:06d}", [c * 10 + r, -r, c + 0.5]) for r in range(4)], compressed=c == 1)
    return s


def colblk(d):
    return os.path.join(d, "factors.colblk")


def idx(d):
    return os.path.join(d, "factors.idx")


def segment_span(data, P, k):
    return struct.unpack_from("<QQ", data, P + 12 + 16 * k)


def zero_segment(data, P, k):
    offset, length = segment_span(data, P, k)
    return data[:offset] + bytes(length) + data[offset + length:]


# The data file of a projected clean_store() as a power cut leaves it when the
# header naming the area reached the disk and some of the area did not.
CUT_SHAPES = {
    "area missing": lambda data, P: data[:P],
    "area's head cut": lambda data, P: data[:P + 6],
    "segment index cut": lambda data, P: data[:P + 12 + 20],
    "a segment cut": lambda data, P: data[:segment_span(data, P, 1)[0] + 3],
    "last segment one byte short": lambda data, P: data[:-1],
    "area's head zeroed": lambda data, P: data[:P] + bytes(12) + data[P + 12:],
    "a segment zeroed": lambda data, P: zero_segment(data, P, 1),
    "last segment zeroed": lambda data, P: zero_segment(data, P, 2),
}


def write_unfinished(d, shape, is_projected=0):
    """clean_store() in `d`, projected, its area cut to `shape`; returns the store."""
    s = clean_store()
    s.write(d, project=True)
    data = s.colblk(project=True)
    with open(colblk(d), "wb") as f:
        f.write(CUT_SHAPES[shape](data, 64 + len(s.chunks())))
    with open(idx(d), "wb") as f:
        f.write(s.idx(is_projected))
    return s


def store_files(d):
    return {n: sf.read_file(os.path.join(d, n)) for n in ("factors.colblk", "factors.idx")}


def flat(result):
    return [(int(a), int(b), float(v)) for a, b, v in zip(result["date_id"], result["code_id"], result["factor"])]


def reads(d, out):
    """What every reader reports, the projection flag aside: info, every
    factor, the template and the Parquet export of every factor."""
    info = korvanta.factor_store_v5_info(d)
    factors = [flat(korvanta.factor_store_v5_read_factor(d, k)) for k in range(len(NAMES))]
    template = korvanta.factor_store_v5_template(d)
    assert korvanta.factor_store_v5_export_factors_parquet(d, out, NAMES) == len(NAMES)
    exported = []
    for name in NAMES:
        table = pq.read_table(os.path.join(out, name + ".parquet")).to_pydict()
        exported.append({k: [None if isinstance(v, float) and math.isnan(v) else v for v in col]
                         for k, col in table.items()})
    return info["record_count"], info["factor_names"], factors, list(template["dates"]), template["stocks"], exported


@pytest.fixture
def clean_reads(tmp_path):
    return reads(clean_store().write(str(tmp_path / "clean")), str(tmp_path / "clean_out"))


def assert_projected_again(d, s):
    """The chunks kept as they were, one fresh area right behind them, the idx saying projected."""
    data = sf.read_file(colblk(d))
    P = 64 + len(s.chunks())
    assert data[64:P] == s.chunks()
    assert sf.parse_header(data) == sf.parse_header(s.colblk(project=True))
    F, N, _, segments = sf.parse_projection(data, P)
    assert (F, N, segments) == (len(NAMES), s.record_count, [s.triplets(k) for k in range(len(NAMES))])
    assert sf.read_file(idx(d)) == s.idx(1)
    assert korvanta.factor_store_v5_info(d)["is_projected"] is True


@pytest.mark.parametrize("shape", CUT_SHAPES)
def test_readers_read_the_chunks_and_change_nothing(tmp_path, clean_reads, shape):
    d = str(tmp_path / "s")
    write_unfinished(d, shape)
    before = store_files(d)
    assert reads(d, str(tmp_path / "out")) == clean_reads
    assert korvanta.factor_store_v5_info(d)["is_projected"] is False
    assert store_files(d) == before


@pytest.mark.parametrize("shape", CUT_SHAPES)
def test_open_cuts_the_area_and_project_only_projects_again(tmp_path, clean_reads, shape):
    d = str(tmp_path / "s")
    s = write_unfinished(d, shape)
    korvanta.factor_store_v5_open(d, NAMES)
    assert sf.read_file(colblk(d)) == s.colblk()
    korvanta.factor_store_v5_project_only(d)
    assert_projected_again(d, s)
    assert reads(d, str(tmp_path / "out")) == clean_reads


@pytest.mark.parametrize("shape", CUT_SHAPES)
def test_project_only_recovers_and_projects(tmp_path, clean_reads, shape):
    d = str(tmp_path / "s")
    s = write_unfinished(d, shape)
    korvanta.factor_store_v5_project_only(d)
    assert_projected_again(d, s)
    assert reads(d, str(tmp_path / "out")) == clean_reads


def sharded_store(root, shape):
    """A sharded store whose shard 1 holds clean_store(), left by `shape` (or
    by a run killed before it projected), the other shards empty; returns
    the tasks it holds."""
    for k in range(8):
        if k != 1:
            sf.Store(NAMES).write(str(root / f"shard_{k}"))
    d = str(root / "shard_1")
    if shape == "never projected":
        clean_store().write(d)
    else:
        write_unfinished(d, shape)
    return [[date, f"{600000 + r:06d}"] for date in DATES for r in range(4)]


@pytest.mark.parametrize("shape", [*CUT_SHAPES, "never projected"])
def test_a_resume_finding_every_task_stored_projects_the_store(tmp_path, capfd, clean_reads, shape):
    store = tmp_path / "store"
    tasks = sharded_store(store, shape)
    assert korvanta.run_factor_pipeline("observable_order", tasks, 1, str(tmp_path / "b.bin"), len(NAMES), CALENDAR,
                                        mode="thread", update_mode=True, store_dir=str(store)) is None
    assert capfd.readouterr().out.strip() == "✅ 所有任务都已完成"
    assert_projected_again(str(store / "shard_1"), clean_store())
    assert reads(str(store / "shard_1"), str(tmp_path / "out")) == clean_reads
    assert [korvanta.factor_store_v5_info(str(store / f"shard_{k}"))["is_projected"] for k in range(8)] == \
        [k == 1 for k in range(8)]


def test_every_cut_inside_the_area_is_recovered(tmp_path, clean_reads):
    """Each length the area can have been cut to, between its start and its end."""
    s = clean_store()
    full = s.colblk(project=True)
    d = s.write(str(tmp_path / "s"))
    want = clean_reads[:3]
    for at in range(64 + len(s.chunks()), len(full)):
        for is_open in (False, True):
            with open(colblk(d), "wb") as f:
                f.write(full[:at])
            if is_open:
                korvanta.factor_store_v5_open(d, NAMES)
                assert sf.read_file(colblk(d)) == s.colblk(), at
            info = korvanta.factor_store_v5_info(d)
            factors = [flat(korvanta.factor_store_v5_read_factor(d, k)) for k in range(len(NAMES))]
            assert (info["record_count"], info["factor_names"], factors) == want, at
            assert info["is_projected"] is False


# Where each shape is met with the idx saying projected: by every reader at
# its opening, or (a segment's bytes all there) by the read of that factor.
SEGMENT_MET_BY_ITS_READ = {"a segment zeroed": 1, "last segment zeroed": 2}


@pytest.mark.parametrize("shape", CUT_SHAPES)
def test_with_the_idx_saying_projected_every_call_refuses_naming_the_file(tmp_path, shape):
    store = tmp_path / "store"
    sharded_store(store, "never projected")
    d = str(store / "shard_1")
    write_unfinished(d, shape, is_projected=1)
    before = store_files(d)
    calls = [lambda: korvanta.factor_store_v5_open(d, NAMES), lambda: korvanta.factor_store_v5_project_only(d),
             lambda: korvanta.factor_store_v5_decompress_inplace(d),
             lambda: korvanta.run_factor_pipeline("observable_order", [], 1, str(tmp_path / "b.bin"), len(NAMES),
                                                  CALENDAR, mode="thread", update_mode=True, store_dir=str(store))]
    if shape in SEGMENT_MET_BY_ITS_READ:
        calls.append(lambda: korvanta.factor_store_v5_read_factor(d, SEGMENT_MET_BY_ITS_READ[shape]))
    else:
        calls += [lambda: korvanta.factor_store_v5_info(d), lambda: korvanta.factor_store_v5_template(d),
                  lambda: korvanta.factor_store_v5_read_factor(d, 0)]
    for call in calls:
        with pytest.raises(OSError) as e:
            call()
        assert colblk(d) in str(e.value)
        assert store_files(d) == before
