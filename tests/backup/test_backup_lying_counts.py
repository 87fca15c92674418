"""A version 4 backup of 1 KB whose header and chunk head state far more
records than its one frame holds: every reader refuses it as damage naming
the file, before the count sizes anything. The readers run in a child whose
address space is capped a little above what it uses once warmed up, so an
allocation sized by the count fails the test instead of passing unnoticed
(untouched pages of a large allocation never show in the resident size)."""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest
import zstandard

sys.path.insert(0, str(Path(__file__).parent))
import backup_files as bf  # noqa: E402

TRUE_RECORDS = 100
# Counts a damaged disk or file leaves: the largest a chunk head can state, and one whose
# decoded size (20 GB at one factor) no memory holds either.
LYING_COUNTS = {1: 5 * 10**8, 100: 2**32 - 1}


def frame_stating(raw, content_size):
    """One zstd frame of `raw` whose header states `content_size` (None: no
    size), whatever the blocks after it hold."""
    frame = zstandard.ZstdCompressor(level=9, write_content_size=False).compress(raw)
    if content_size is None:
        return frame
    descriptor = frame[4]
    assert descriptor & 0xE3 == 0, "a frame with a window descriptor, no checksum and no dictionary"
    # The same frame with an 8-byte content size field after its window descriptor.
    return frame[:4] + bytes([descriptor | 0xC0]) + frame[5:6] + struct.pack("<Q", content_size) + frame[6:]


FRAMES = {
    "no content size": lambda raw, lie: frame_stating(raw, None),
    "true content size": lambda raw, lie: zstandard.ZstdCompressor(level=9).compress(raw),
    "content size that lies too": lambda raw, lie: frame_stating(raw, lie),
}


def lying_backup(path, n, frame_kind):
    records = [(20240102 + i % 3, f"{i % 7:06d}", 1_700_000_000_000 + i, [float(i)] * n) for i in range(TRUE_RECORDS)]
    raw = b"".join(bf.v3_record(*r, n) for r in records)
    lie = LYING_COUNTS[n]
    frame = FRAMES[frame_kind](raw, lie * (36 + 4 * n))
    path.write_bytes(bf.header(4, lie, 36 + 4 * n, n, 1) + struct.pack("<II", len(frame), lie) + frame)
    return path


# A count within what its frame could decode to (a frame of 26 KB without a content size could
# give 800 MB) but far beyond what the file's bytes plausibly hold: the walk lets it through, and
# only the decoding finds the frame short. Nothing may be sized by it up front.
PLAUSIBLE_LIE = 20_000_000


def backup_lying_within_the_frame_bound(path):
    import numpy as np
    n, records = 1, 1600  # 64 KB of records that compress to 26 KB
    rng = np.random.default_rng(3)
    raw = b"".join(bf.v3_record(20240102, "000001", int(t), [float(v)], n)
                   for t, v in zip(rng.integers(1, 2**62, records), rng.standard_normal(records)))
    frame = frame_stating(raw, None)
    assert PLAUSIBLE_LIE * len(raw) // records < len(frame) * 32768
    path.write_bytes(bf.header(4, PLAUSIBLE_LIE, 40, n, 1) + struct.pack("<II", len(frame), PLAUSIBLE_LIE) + frame)
    return path


def test_the_rewritten_frame_header_is_one_a_decoder_reads():
    # Stating its true size, the frame decodes to the records; stating another, it states that one.
    raw = bytes(range(256)) * 40
    assert zstandard.ZstdDecompressor().decompress(frame_stating(raw, len(raw))) == raw
    assert zstandard.get_frame_parameters(frame_stating(raw, 12345)).content_size == 12345


# Each reader as the child calls it; `p` is the backup's path, `d` a scratch folder.
READERS = {
    "query_backup": "korvanta.query_backup(p)",
    "query_backup_fast": "korvanta.query_backup_fast(p)",
    "query_backup_fast_filtered": "korvanta.query_backup_fast(p, dates=[20240102])",
    "query_backup_fast_own_pool": "korvanta.query_backup_fast(p, num_threads=2)",
    "single_column": "korvanta.query_backup_single_column(p, 0)",
    "single_column_sequential": "korvanta.query_backup_single_column(p, 0, True)",
    "single_column_with_filter": "korvanta.query_backup_single_column_with_filter(p, 0, dates=[20240102])",
    "factor_only": "korvanta.query_backup_factor_only(p, 0)",
    "factor_only_with_filter": "korvanta.query_backup_factor_only_with_filter(p, 0, dates=[20240102])",
    "factor_only_ultra_fast": "korvanta.query_backup_factor_only_ultra_fast(p, 0)",
    "columns_range": "korvanta.query_backup_columns_range_with_filter(p, 0, 0)",
    "cache_build": "korvanta.build_backup_column_block_cache_single_thread(p, force_rebuild=True)",
    "column_cached": "korvanta.query_backup_single_column_compact_cached(p, 0)",
    "pipeline_check": "korvanta.run_factor_pipeline('observable_order', [[20240102, '000001']], 1, p, n, "
                      "[20240102], mode='thread', update_mode=True)",
    "pipeline_without_resume": "korvanta.run_factor_pipeline('observable_order', [[20240102, '000001']], 1, p, n, "
                               "[20240102], mode='thread')",
    "queue_resume": "korvanta.run_pools_queue(task, [[20240102, '000001']], 1, p, n, update_mode=True)",
}

CHILD = r"""
import json, os, resource, shutil, sys
import korvanta

def task(date, code):
    return [0.0]

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

readers, cases = json.loads(sys.argv[1]), json.loads(sys.argv[2])

def call(reader, p, n):
    # Each call's cache folder goes, so that every call builds its own.
    shutil.rmtree(p + ".cache_v2", ignore_errors=True)
    exec(readers[reader], {"korvanta": korvanta, "p": p, "n": n, "task": task})

# Warmed up: every reader once on a sound file (pools, Arrow-free module state).
for reader in readers:
    for p, n in cases["sound"]:
        call(reader, p, n)
limit = vm_size() + (256 << 20)
if not cases["sanitized"]:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
outcomes = []
for reader in readers:
    for p, n in cases["sound"]:
        call(reader, p, n)  # still works under the cap
    for p, n in cases["lying"]:
        try:
            call(reader, p, n)
            outcomes.append([reader, p, None, ""])
        except BaseException as e:
            outcomes.append([reader, p, type(e).__name__, str(e)])
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lying")
    sound = []
    for n in LYING_COUNTS:
        path = folder / f"sound_{n}.bin"
        bf.write_v4(path, [[(20240102, "000001", 1, [1.0] * n)]], n)
        sound.append([str(path), n])
    lying = [[str(lying_backup(folder / f"lying_{n}_{k.replace(' ', '_')}.bin", n, k)), n]
             for n in LYING_COUNTS for k in FRAMES]
    lying.append([str(backup_lying_within_the_frame_bound(folder / "lying_within_the_frame_bound.bin")), 1])
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    # The pipeline's task on a sound file is computed: a run in which no task
    # succeeds raises.
    import level2_sample as sample
    sample.write_day(folder, "000001", 20240102, seed=3, trades=300)
    env = dict(os.environ, KORVANTA_NUM_THREADS="4", MALLOC_ARENA_MAX="2", PYTHONPATH=os.pathsep.join(sys.path),
               KORVANTA_LEVEL2_PATH=str(folder))
    # A file of its own: the runner sends its children the task function's source.
    child = folder / "child.py"
    child.write_text(CHILD)
    done = subprocess.run(
        [sys.executable, str(child), json.dumps(READERS), json.dumps({"sound": sound, "lying": lying,
                                                                       "sanitized": sanitized})],
        capture_output=True, text=True, env=env, cwd=folder, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return {(reader, path): (kind, text) for reader, path, kind, text in json.loads(done.stdout.splitlines()[-1])}


@pytest.mark.slow
@pytest.mark.parametrize("n", sorted(LYING_COUNTS))
@pytest.mark.parametrize("frame", sorted(FRAMES))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_lying_record_count_is_refused_as_damage_naming_the_file(tmp_path_factory, outcomes, reader, frame, n):
    path = next(p for r, p in outcomes if r == reader and p.endswith(f"lying_{n}_{frame.replace(' ', '_')}.bin"))
    kind, text = outcomes[(reader, path)]
    assert kind == "ValueError", (kind, text)
    assert f"file={path}" in text, text
    assert "chunk 已损坏: offset=64" in text, text
    expected = {"true content size": "zstd 帧内容 ", "no content size": "zstd 帧至多解出 ",
                "content size that lies too": "zstd 帧至多解出 "}[frame]
    assert expected in text, text


@pytest.mark.slow
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_count_within_the_frame_bound_sizes_nothing_beyond_the_file(outcomes, reader):
    # Sized by the count, the read would reserve gigabytes: over the cap, a MemoryError.
    path = next(p for r, p in outcomes if r == reader and p.endswith("lying_within_the_frame_bound.bin"))
    kind, text = outcomes[(reader, path)]
    assert kind in ("ValueError", "OSError"), (kind, text)
    assert f"file={path}" in text, text
