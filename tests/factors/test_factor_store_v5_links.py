"""Factor stores whose files are symbolic links to regular files: every call
that replaces a store file writes through the link, so the link stays and
every other name of the file sees the new bytes."""
import fcntl
import os

import numpy as np
import pytest

import korvanta
import store_files as sf

NAMES = ["factors.colblk", "factors.idx"]
D1, D2 = 20240102, 20240103


def store():
    s = sf.Store(["alpha", "beta"])
    s.add([(D2, "600000", [1.0, 2.0]), (D1, "000001", [3.0, 4.0])])
    s.add([(D1, "300750", [5.0, np.nan])], compressed=True)
    return s


def raw_version(s):
    raw = sf.Store(s.names)
    raw.dates, raw.codes = s.dates, s.codes
    raw.batches = [(a, b, c, False) for a, b, c, _ in s.batches]
    return raw


def linked_view(folder, real, relative=False):
    """A store folder holding only links to the files of the store `real`."""
    folder.mkdir()
    for name in NAMES:
        target = os.path.relpath(real / name, folder) if relative else real / name
        os.symlink(target, folder / name)
    return folder


def files(folder):
    return {name: sf.read_file(str(folder / name)) for name in NAMES}


# call, whether the store is written projected, what the files hold afterwards
WRITES = {
    "open": (lambda d: korvanta.factor_store_v5_open(d, ["x", "y"]), True,
             lambda s: {"factors.colblk": s.colblk(project=True), "factors.idx": s.idx(0)}),
    "project_only": (lambda d: korvanta.factor_store_v5_project_only(d), False,
                     lambda s: {"factors.colblk": s.colblk(project=True), "factors.idx": s.idx(1)}),
    "decompress_inplace": (lambda d: korvanta.factor_store_v5_decompress_inplace(d), False,
                           lambda s: {"factors.colblk": raw_version(s).colblk(), "factors.idx": s.idx(0)}),
}


@pytest.mark.parametrize("relative", [False, True], ids=["absolute links", "relative links"])
@pytest.mark.parametrize("call", WRITES)
def test_a_store_of_links_is_written_through_its_links(tmp_path, capfd, call, relative):
    write, projected, expected = WRITES[call]
    s = store()
    real = tmp_path / "real"
    s.write(str(real), project=projected)
    mine = linked_view(tmp_path / "mine", real, relative)
    theirs = linked_view(tmp_path / "theirs", real)
    links = {name: os.readlink(mine / name) for name in NAMES}

    write(str(mine))
    capfd.readouterr()
    assert {name: os.readlink(mine / name) for name in NAMES} == links, "a link was replaced"
    assert files(real) == expected(s)
    assert files(theirs) == expected(s)  # read through another link: the new bytes
    # The projection's scratch file stays in the store folder, as always;
    # the temporaries were made beside the files the links name, and are gone.
    assert set(os.listdir(mine)) - {"factors.proj_tmp"} == set(NAMES)
    assert sorted(os.listdir(real)) == NAMES
    info = korvanta.factor_store_v5_info(str(theirs))
    assert (info["record_count"], info["factor_names"]) == (s.record_count, s.names)


def test_the_idx_is_replaced_beside_the_file_its_link_names(tmp_path):
    """A link to an idx of another name: its temporaries carry that name, and
    the leftovers of killed runs beside it go while a live one stays."""
    s = store()
    real = tmp_path / "real"
    s.write(str(real), project=True)
    os.rename(real / "factors.idx", real / "store.idx")
    mine = tmp_path / "mine"
    mine.mkdir()
    os.symlink(real / "factors.colblk", mine / "factors.colblk")
    os.symlink(real / "store.idx", mine / "factors.idx")
    (real / "store.idx.tmp.k1lLed").write_bytes(b"left by a killed run")
    live = os.open(real / "store.idx.tmp.LiVe01", os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(live, fcntl.LOCK_EX)  # a run writing the other store's idx now
        korvanta.factor_store_v5_open(str(mine), ["x", "y"])
        assert sorted(os.listdir(real)) == ["factors.colblk", "store.idx", "store.idx.tmp.LiVe01"]
    finally:
        os.close(live)
    assert sf.read_file(str(real / "store.idx")) == s.idx(0)
    assert os.path.islink(mine / "factors.idx")


# ---- the projection's scratch file ---------------------------------------------------------

def project_with_the_pipeline(store_dir, tmp_path, monkeypatch):
    """A pipeline run of one task into a sharded store: shard 1 is projected."""
    import level2_sample as sample
    tree = tmp_path / "tree"
    sample.write_tree(tree, ("000001",), (20240105,), seed=3, trades=300)
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(tree))
    korvanta.run_factor_pipeline("observable_order", [[20240105, "000001"]], 1, str(tmp_path / "b.bin"), 4,
                                 [20240104, 20240105], mode="thread", store_dir=str(store_dir))
    return store_dir / "shard_1", 4, 1  # the projected shard, its factors and records


def project_a_store(store_dir, tmp_path, monkeypatch):
    store().write(str(store_dir))
    korvanta.factor_store_v5_project_only(str(store_dir))
    return store_dir, 2, 3


PROJECTIONS = {"project_only": (project_a_store, lambda d: d),
               "the pipeline's store run": (project_with_the_pipeline, lambda d: d / "shard_1")}


@pytest.mark.parametrize("name", ["a link", "a second name"])
@pytest.mark.parametrize("projection", PROJECTIONS)
def test_the_scratch_file_is_made_anew_never_written_through_a_link(tmp_path, monkeypatch, capfd, leftovers,
                                                                    projection, name):
    # The scratch file keeps its name in the store folder and stays after the
    # projection, but a link or a second name of a user's file at that name is
    # replaced by a file of the store's own: the user's file keeps its bytes.
    project, folder_of = PROJECTIONS[projection]
    store_dir = tmp_path / "store"
    scratch = folder_of(store_dir) / "factors.proj_tmp"
    scratch.parent.mkdir(parents=True)
    mine = tmp_path / "elsewhere" / "notes.bin"
    mine.parent.mkdir()
    if name == "a link":
        leftovers.user_link(scratch, mine)
    else:
        leftovers.user_file(mine)
        os.link(mine, scratch)
    projected, factors, records = project(store_dir, tmp_path, monkeypatch)
    capfd.readouterr()
    leftovers.check()
    assert korvanta.factor_store_v5_info(str(projected))["is_projected"]
    assert not os.path.islink(scratch) and os.stat(scratch).st_nlink == 1
    assert os.path.getsize(scratch) == 4 * factors * records
