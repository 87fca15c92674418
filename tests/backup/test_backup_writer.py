"""Results stored by the backup writer, read back through every Python query.

The writer has no Python entry; its C++ test writes the backup (three
appends) together with the stored results in the compact serialisation,
which this test decodes on its own.
"""

import os
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

import korvanta

N = 3


def decode_results(data):
    (count,), pos, out = struct.unpack_from("<Q", data, 0), 8, []
    for _ in range(count):
        date, code_len = struct.unpack_from("<qQ", data, pos)
        pos += 16
        code = data[pos:pos + code_len].decode()
        pos += code_len
        ts, nf = struct.unpack_from("<qQ", data, pos)
        pos += 16
        facs = np.frombuffer(data, dtype="<f4", count=nf, offset=pos)
        pos += 4 * nf
        out.append((date, code, ts, facs))
    return out


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    root = Path(__file__).resolve().parents[2]
    builds = [os.environ.get("KORVANTA_BUILD_DIR"), root / "build" / "py", root / "build" / "dev"]
    binaries = [Path(b) / "korvanta_cpp_tests" for b in builds if b]
    binary = next((b for b in binaries if b.exists()), None)
    if binary is None:
        pytest.skip("the C++ test binary is not built")
    out = tmp_path_factory.mktemp("writer")
    subprocess.run([str(binary), "--gtest_filter=BackupAppend.WritesTheRoundTripFiles"], check=True,
                   env=dict(os.environ, KORVANTA_BACKUP_FIXTURE_DIR=str(out)), capture_output=True)
    rows = decode_results((out / "expected.bin").read_bytes())
    return str(out / "appends.bin"), rows


def bits(a):
    return np.asarray(a, dtype=np.float64).astype(np.float32).view(np.uint32)


def test_every_query_returns_what_was_written(written):
    path, rows = written
    dates = np.array([r[0] for r in rows], dtype=np.int64)
    codes = np.array([r[1] for r in rows])
    stamps = np.array([r[2] for r in rows], dtype=np.int64)
    facs = np.stack([r[3] for r in rows])
    assert len(rows) == 1206 and "ABCDEFGHIJKLMNO" in codes

    fast = korvanta.query_backup_fast(path)
    np.testing.assert_array_equal(fast["date"], dates)
    np.testing.assert_array_equal(fast["code"], codes)
    np.testing.assert_array_equal(fast["timestamp"], stamps)
    np.testing.assert_array_equal(bits(fast["factors"]), facs.view(np.uint32))

    whole = korvanta.query_backup(path)
    np.testing.assert_array_equal(whole[:, 0], dates)
    np.testing.assert_array_equal(whole[:, 2], stamps)
    np.testing.assert_array_equal(bits(whole[:, 3:]), facs.view(np.uint32))

    for k in range(N):
        want = facs[:, k].view(np.uint32)
        for got in (korvanta.query_backup_single_column(path, k)["factor"],
                    korvanta.query_backup_single_column(path, k, True)["factor"],
                    korvanta.query_backup_single_column_with_filter(path, k)["factor"],
                    korvanta.query_backup_factor_only(path, k),
                    korvanta.query_backup_factor_only_with_filter(path, k),
                    korvanta.query_backup_factor_only_ultra_fast(path, k)):
            np.testing.assert_array_equal(bits(got), want)
    rng = korvanta.query_backup_columns_range_with_filter(path, 0, N - 1)
    np.testing.assert_array_equal(bits(rng["factors"]), facs.view(np.uint32))


def test_filters_over_the_written_file(written):
    path, rows = written
    want = [r for r in rows if r[0] in (20240102, 20240105) and r[1] != "ABCDEFGHIJKLMNO"]
    codes = sorted({r[1] for r in rows} - {"ABCDEFGHIJKLMNO"})
    got = korvanta.query_backup_fast(path, dates=[20240102, 20240105], codes=codes)
    np.testing.assert_array_equal(got["timestamp"], [r[2] for r in want])
