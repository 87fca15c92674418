"""Ctrl-C while a style file of tens of megabytes is loaded: the candidate runs of both
generations, the batch neutralisation, the exact neutralisation and the style data class stop
within a small fraction of the load, early or midway, on the main thread as on another one; they
leave nothing behind, and the call made again ends as one never stopped."""

import json

import pytest

from candidate_world import calendar_dates, predictive, write_source, write_world
from stopped_calls import STOPPED_CALL, ctrl_c_into_a_third_call
from stopped_midway import MIDWAY_CALL, a_third_of_the_whole_call, ctrl_c_midway
from style_factor_sample import stock_codes, write_factor_folder, write_style_file

# The style file: 225,000 rows, 80 MB, a load of some tenths of a second; the run's own axes are
# a small part of it, so that the load is most of each call.
STYLE_DATES, STYLE_STOCKS = 150, 1500


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A small run's world on the large style file, one source, and a folder of one factor file;
    the arguments of each call as JSON."""
    root = tmp_path_factory.mktemp("style_load")
    w = write_world(root, dates=40, stocks=200)
    write_style_file(w.style_path, calendar_dates(STYLE_DATES), [c[:6] for c in stock_codes(STYLE_STOCKS)], seed=1)
    source = write_source(w, "s0", predictive(w, 0))
    write_factor_folder(root / "factors", 1, w.dates, [c[:6] for c in w.stocks[:100]])
    arguments = {
        "run": w.arguments(["s0"], [source], cache_root="CACHE", n_jobs=2),
        "style": w.style_path,
        "factors": str(root / "factors"),
        "dates": w.dates[:5],
        "stocks": w.stocks[:60],
    }
    path = root / "arguments.json"
    path.write_text(json.dumps(arguments))
    return path


CALL = r"""
import json, os, pickle, shutil, signal, sys
import numpy as np
import korvanta

signal.signal(signal.SIGINT, signal.default_int_handler)  # as in an interactive session
# The calls' own lines go to standard error: standard output carries the script's alone.
sys.stdout = os.fdopen(os.dup(1), "w", buffering=1)
os.dup2(2, 1)
which, where, at, arguments, work = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
a = json.load(open(arguments))
out = os.path.join(work, "out")
block = np.random.default_rng(1).standard_normal((len(a["dates"]), len(a["stocks"]), 2)).astype(np.float32)


def made():
    # What the call left in its folder, file by file.
    return {os.path.relpath(os.path.join(top, name), out): open(os.path.join(top, name), "rb").read()
            for top, _, names in os.walk(out) for name in names}


def prepare():
    global clean  # what the clean call returned and left, once it has
    clean = (globals().get("last"), made())
    shutil.rmtree(out, ignore_errors=True)


def call():
    global last
    if which in ("v4", "v5"):
        run = getattr(korvanta, "tail_%s_run_candidates" % which)
        last = run(**dict(a["run"], cache_root=out))
    elif which == "batch":
        last = korvanta.batch_factor_neutralization_io_optimized(a["style"], a["factors"], out)
    elif which == "exact":
        last = korvanta.tail_v4_neutralize_block_exact(a["style"], a["dates"], a["stocks"], block).tobytes()
    else:
        data = korvanta.TailV4LegacyStyleData(a["style"])
        last = data.neutralize_block_exact(a["dates"], a["stocks"], block).tobytes()
""" + "{tail}" + r"""
print("NOTHING_LEFT" if made() == {} else sorted(made()), flush=True)
call()
print("SAME" if (last, made()) == clean else "DIFFERENT", flush=True)
"""

CALLS = ["v4", "v5", "batch", "exact", "style_class"]
LOADED, READ = "✅ I/O优化版风格数据加载完成!", "📊 读取完成: "


def script(tail):
    return CALL.replace("{tail}", tail)


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", CALLS)
def test_ctrl_c_early_in_the_style_load_stops_the_call_within_moments(tmp_path, inputs, which, where):
    _, after, err, took, whole = ctrl_c_into_a_third_call(
        ["-c", script(STOPPED_CALL), which, where, "0", str(inputs), str(tmp_path)])
    assert after == ["KEYBOARD_INTERRUPT", "NOTHING_LEFT", "SAME"], (after, err[-2000:])
    assert err.count(READ) == 3  # the whole calls' and the rerun's: the stop came as the file was read
    assert took < whole / 3, (took, whole)


@pytest.mark.slow
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("which", CALLS)
def test_ctrl_c_midway_through_the_style_load_stops_the_call_within_moments(tmp_path, inputs, which, where):
    # The whole calls' and the rerun's load, not the stopped one's: the stop came in the load.
    run = ctrl_c_midway(["-c", script(MIDWAY_CALL), which, where, "0.3", str(inputs), str(tmp_path)],
                        bound=a_third_of_the_whole_call, landed=lambda run: run.err.count(LOADED) == 3)
    assert [w for w in run.outcome if w != "MAIN_KEYBOARD_INTERRUPT"] == ["KEYBOARD_INTERRUPT"], run
    assert run.after == ["NOTHING_LEFT", "SAME"], (run.after, run.err[-2000:])
    assert run.err.count(LOADED) == 3, run
    assert 0 <= run.took < run.whole / 3, run

