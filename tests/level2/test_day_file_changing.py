"""Day files that change while they are read (cut short, copied over, written
in place): every reader lives, and gives its rows or OSError naming the file."""

import pytest

import level2_sample as sample
from changing_files import CHANGES, check_outcomes, read_while_changing, run_reader

CODE, DATE = "000001", 20240105
SIZE = 64_000_000  # mapped (at least 8 MiB), and long enough to read that a change lands inside

pytestmark = pytest.mark.slow


def write_sized(path, header, lines, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    body = "".join(line + "\n" for line in lines).encode()
    with open(path, "wb") as f:
        f.write((",".join(header) + "\n").encode())
        for _ in range(size // len(body) + 1):
            f.write(body)


@pytest.fixture(scope="module")
def day(tmp_path_factory):
    root = tmp_path_factory.mktemp("changing_day")
    trades = sample.trade_path(root, CODE, DATE)
    market = sample.market_path(root, CODE, DATE)
    write_sized(trades, sample.TRADE_HEADER, sample.trade_lines(CODE, DATE, 20_000, seed=3), SIZE)
    write_sized(market, sample.MARKET_HEADER, sample.market_lines(CODE, DATE, seed=3), SIZE)
    return root, {"trades": trades, "market": market}


READERS = {
    "read_trade_fast": ("trades", f"def read(): return korvanta.read_trade_fast('{CODE}', {DATE})"),
    "read_market_fast": ("market", f"def read(): return korvanta.read_market_fast('{CODE}', {DATE})['time_sec']"),
}


def env_of(root):
    # Two pool threads: the chunks fault on pool threads, and the read lasts.
    return {"KORVANTA_LEVEL2_PATH": str(root), "KORVANTA_NUM_THREADS": "2"}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("reader", READERS)
def test_a_day_file_changing_under_the_read_never_ends_the_interpreter(day, reader, change):
    root, files = day
    kind, code = READERS[reader]
    path = files[kind]
    whole = run_reader(code, env_of(root))
    assert whole["outcome"] == "ok", whole
    outcomes = read_while_changing(code, path, change, env_of(root))
    check_outcomes(outcomes, change, path, whole["size"])


# The interpreter's fault handler enabled after the guard was installed (by
# an earlier read) still lets the guard see its faults first.
def test_the_guard_stays_in_front_of_a_fault_handler_enabled_later(day):
    root, files = day
    code = (f"def warm_up(): korvanta.read_trade_fast('{CODE}', {DATE})\n"
            f"def read(): return korvanta.read_trade_fast('{CODE}', {DATE})")
    outcomes = read_while_changing(code, files["trades"], "cut short", env_of(root), faulthandler="late")
    check_outcomes(outcomes, "cut short", files["trades"], None)
