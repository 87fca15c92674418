"""Sample level-2 day-file trees for tests, benchmarks and the demo.

A tree holds, per date and stock code, one trade file and one snapshot file:

    {root}/{date}/transaction/{code}_{date}_transaction.csv
    {root}/{date}/market_data/{code}_{date}_market_data.csv

Everything is drawn from a seeded generator, so a (seed, code, date) triple
always gives the same bytes. The days look like real ones where the readers
care: trades and snapshots in time order from the opening auction to the
close (rows outside the continuous sessions included), cancellations (flag
32, price 0), orders filled by several trades, ten-level books whose depth
falls low against the reference volume for runs of snapshots, and the rough
edges of real files: CRLF line ends in some files, a last line without its
line end, lines cut short, a snapshot with an empty ask side, and a trade and
a snapshot without a time.

    python tools/level2_sample.py ROOT --seed 7 --codes 000001 600000 --dates 20240105 20240108

With --clock-columns the files carry the header variant that is read by
column name: trades with `time` (HHMMSSmmm on the Beijing clock), `price`,
`volume`, `turnover` and `flag`; snapshots with `time`, `last_prc`,
`bid_vol1`, `ask_vol1`, `bid_vol10`, `ask_vol10`; beside other columns, in a
shuffled order, with an optional byte-order mark, CRLF line ends, a quoted
header name and a repeated one (the later column is the real one), and edge
rows (times 93000000.0 and 93000000.5, flag 70, `last_prc` 0, rows outside
the trading minutes, short rows). --trade-only / --market-only codes get only
one of their two files.

    python tools/level2_sample.py ROOT --clock-columns --codes 000001 300750 600000 688001 \
        --trade-only 000002 --dates 20240105
"""

from __future__ import annotations

import argparse
import datetime as _dt
import zlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

TRADE_FIELDS = 15
MARKET_FIELDS = 61
TRADE_HEADER = [
    "exchange", "code", "date", "channel", "exchtime", "seq", "trade_no", "price", "volume",
    "turnover", "flag", "kind", "index", "ask_order", "bid_order", "trade_type", "source",
]
MARKET_HEADER = (
    ["exchange", "code", "date", "status", "exchtime", "prev_close", "last_prc", "open", "high",
     "low", "limit_up", "limit_down", "num_trades", "iopv", "volume", "turnover", "total_bid_vol",
     "total_ask_vol", "wavg_bid", "ask_ref_vol", "bid_ref_vol"]
    + [f"{kind}{k}" for k in range(1, 11) for kind in ("ask_prc", "ask_vol", "bid_prc", "bid_vol")]
    + ["ask_orders1", "bid_orders1", "extra"]
)

# Seconds of the Beijing clock.
AUCTION_OPEN = 9 * 3600 + 15 * 60       # 09:15:00
MORNING_OPEN = 9 * 3600 + 30 * 60       # 09:30:00
MORNING_CLOSE = 11 * 3600 + 30 * 60     # 11:30:00
AFTERNOON_OPEN = 13 * 3600              # 13:00:00
CLOSING_AUCTION = 14 * 3600 + 57 * 60   # 14:57:00
CLOSE = 15 * 3600                       # 15:00:00
CHINA_OFFSET = 8 * 3600


@dataclass(frozen=True)
class DayFiles:
    code: str
    date: int
    trades: Path
    market: Path


def day_start_us(date: int) -> int:
    """Microseconds since the epoch (UTC) of 00:00 Beijing time on `date` (YYYYMMDD)."""
    d = _dt.date(date // 10000, date // 100 % 100, date % 100)
    days = (d - _dt.date(1970, 1, 1)).days
    return (days * 86400 - CHINA_OFFSET) * 1_000_000


def trade_path(root: Path, code: str, date: int) -> Path:
    return Path(root) / str(date) / "transaction" / f"{code}_{date}_transaction.csv"


def market_path(root: Path, code: str, date: int) -> Path:
    return Path(root) / str(date) / "market_data" / f"{code}_{date}_market_data.csv"


def _rng(seed: int, code: str, date: int, kind: int) -> np.random.Generator:
    return np.random.default_rng([seed, date, zlib.crc32(code.encode()), kind])


def _session_seconds(rng: np.random.Generator, n: int, outside_share: float) -> np.ndarray:
    """Sorted seconds of the day: mostly in the two sessions, some in the auctions."""
    morning = MORNING_CLOSE - MORNING_OPEN
    afternoon = CLOSING_AUCTION - AFTERNOON_OPEN
    n_out = int(round(n * outside_share))
    u = rng.random(n - n_out) * (morning + afternoon)
    inside = np.where(u < morning, MORNING_OPEN + u, AFTERNOON_OPEN + (u - morning))
    # Auction trades print at 09:25:00 and 15:00:00; a few stray rows fall
    # into the lunch break or the closing auction.
    outside = rng.choice(
        np.array([9 * 3600 + 25 * 60, CLOSE, 12 * 3600 + 0.5, CLOSING_AUCTION + 30.25]),
        size=n_out, p=[0.45, 0.45, 0.05, 0.05])
    return np.sort(np.concatenate([inside, outside]))


def _line_end(crlf: bool) -> str:
    return "\r\n" if crlf else "\n"


def _write(path: Path, header: list[str], lines: list[str], crlf: bool, final_newline: bool) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    end = _line_end(crlf)
    text = end.join([",".join(header)] + lines)
    if final_newline:
        text += end
    path.write_bytes(text.encode("ascii"))


def trade_lines(code: str, date: int, n: int, seed: int = 0, cancel_share: float = 0.08,
                outside_share: float = 0.03, edge_rows: bool = False) -> list[str]:
    """The data lines of one trade file (no header, no line ends).

    With `edge_rows`, one line is cut short before the order numbers and one
    has an empty time field.
    """
    rng = _rng(seed, code, date, 1)
    seconds = _session_seconds(rng, n, outside_share)
    exchtime = day_start_us(date) + np.round(seconds * 1_000_000).astype(np.int64) + rng.integers(0, 1000, n)
    exchtime.sort()
    base = 5.0 + (zlib.crc32(code.encode()) % 4000) / 100.0
    price = np.round(base * np.exp(np.cumsum(rng.normal(0, 2e-4, n))), 2)
    volume = rng.choice([100, 200, 300, 500, 1000, 1500, 2000, 5000], size=n,
                        p=[0.3, 0.2, 0.12, 0.12, 0.12, 0.06, 0.05, 0.03])
    flag = np.where(rng.random(n) < 0.5, 66, 83)
    flag[rng.random(n) < cancel_share] = 32

    # Order numbers rise through the day; an order keeps its number over the
    # several trades that fill it.
    new_order = rng.random(n) < 0.6
    bid_order = 1_000 + np.cumsum(new_order | (flag == 66)) * 3
    ask_order = 2_000 + np.cumsum(~new_order | (flag == 83)) * 3
    cancelled = flag == 32
    cancel_bid = rng.random(n) < 0.5
    bid_order = np.where(cancelled & ~cancel_bid, 0, bid_order)
    ask_order = np.where(cancelled & cancel_bid, 0, ask_order)
    price = np.where(cancelled, 0.0, price)
    turnover = np.round(price * volume, 2)

    exchange = "SZ" if code.startswith(("0", "3")) else "SH"
    lines = []
    for i in range(n):
        lines.append(
            f"{exchange},{code},{date},2011,{exchtime[i]},{i + 1},{i + 1},{price[i]:.2f},"
            f"{volume[i]},{turnover[i]:.2f},{flag[i]},{'F' if flag[i] == 32 else '0'},{i},"
            f"{ask_order[i]},{bid_order[i]},0,L2")
    if edge_rows and n > 20:
        short, untimed = rng.choice(np.arange(10, n - 5), size=2, replace=False)
        lines[short] = ",".join(lines[short].split(",")[:12])
        f = lines[untimed].split(",")
        f[4] = ""
        lines[untimed] = ",".join(f)
    return lines


def market_lines(code: str, date: int, seed: int = 0, step_seconds: int = 3,
                 edge_rows: bool = True, depth: float = 20_000, volume_unit: int = 100) -> list[str]:
    """The data lines of one snapshot file: one book every `step_seconds`.

    Level volumes are multiples of `volume_unit` around `depth`; small depths
    keep covariance determinants of the level volumes within float32 range.
    """
    rng = _rng(seed, code, date, 2)
    seconds = np.concatenate([
        np.arange(AUCTION_OPEN, MORNING_CLOSE + 1, step_seconds),
        np.arange(AFTERNOON_OPEN, CLOSE + 1, step_seconds),
    ]).astype(np.float64)
    n = len(seconds)
    exchtime = day_start_us(date) + (seconds * 1_000_000).astype(np.int64) + rng.integers(0, 900_000, n)
    base = 5.0 + (zlib.crc32(code.encode()) % 4000) / 100.0
    mid = np.round(base * np.exp(np.cumsum(rng.normal(0, 3e-4, n))), 2)

    def side_book() -> tuple[np.ndarray, np.ndarray]:
        # Level volumes on a slowly moving scale, with runs of thin books.
        scale = depth * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
        thin = np.ones(n)
        for start in rng.integers(0, n - 50, size=max(4, n // 300)):
            thin[start:start + rng.integers(5, 45)] = rng.uniform(0.1, 0.4)
        vols = np.round(scale[:, None] * thin[:, None] * rng.lognormal(0, 0.6, (n, 10)) / volume_unit) * volume_unit
        ref = np.round(scale * 10 * rng.uniform(1.1, 1.6, n) / volume_unit) * volume_unit
        return vols.astype(np.int64), ref.astype(np.int64)

    ask_vols, ask_ref = side_book()
    bid_vols, bid_ref = side_book()
    tick = 0.01
    ask_prcs = np.round(mid[:, None] + tick * np.arange(1, 11), 2)
    bid_prcs = np.round(mid[:, None] - tick * np.arange(0, 10), 2)
    cum_volume = np.cumsum(rng.integers(0, 40, n) * 100)
    cum_turnover = np.round(np.cumsum(np.diff(cum_volume, prepend=0) * mid), 2)

    lines = []
    for i in range(n):
        levels = []
        for k in range(10):
            levels += [f"{ask_prcs[i, k]:.2f}", str(ask_vols[i, k]), f"{bid_prcs[i, k]:.2f}", str(bid_vols[i, k])]
        fields = ["SZ" if code.startswith(("0", "3")) else "SH", code, str(date), "T", str(exchtime[i]),
                  f"{base:.2f}", f"{mid[i]:.2f}", f"{base:.2f}", f"{mid[:i + 1].max():.2f}",
                  f"{mid[:i + 1].min():.2f}", f"{base * 1.1:.2f}", f"{base * 0.9:.2f}", str(i * 7),
                  "0.000", str(cum_volume[i]), f"{cum_turnover[i]:.2f}", str(bid_vols[i].sum()),
                  str(ask_vols[i].sum()), f"{mid[i]:.3f}", str(ask_ref[i]), str(bid_ref[i])] + levels
        fields += ["12", "15", "x"]
        lines.append(",".join(fields))

    if edge_rows and n > 200:
        at = rng.choice(np.arange(100, n - 10), size=4, replace=False)
        # A book with an empty ask side, as at the upper price limit.
        f = lines[at[0]].split(",")
        for k in range(10):
            f[21 + 4 * k] = "0.00"
            f[22 + 4 * k] = "0"
        lines[at[0]] = ",".join(f)
        # A line cut short inside the sixth level.
        lines[at[1]] = ",".join(lines[at[1]].split(",")[:42])
        # A line cut short before the first level: both best prices missing.
        lines[at[2]] = ",".join(lines[at[2]].split(",")[:20])
        # A snapshot without a time.
        f = lines[at[3]].split(",")
        f[4] = ""
        lines[at[3]] = ",".join(f)
    return lines


def write_day(root: Path, code: str, date: int, seed: int = 0, trades: int = 3000,
              crlf: bool | None = None, final_newline: bool | None = None,
              step_seconds: int = 3, edge_rows: bool = True, depth: float = 20_000,
              volume_unit: int = 100, repeat: int = 1, repeat_in_place: bool = False) -> DayFiles:
    """Writes the trade and snapshot file of one stock-day; None draws the line style.

    With `repeat` N, each file holds the day's data lines N times under one
    header: one copy after the other (a concatenated or duplicated vendor
    file, whose time runs back N - 1 times), or with `repeat_in_place` each
    line N times in a row (still in time order).
    """
    style = _rng(seed, code, date, 3)
    if crlf is None:
        crlf = bool(style.random() < 0.5)
    if final_newline is None:
        final_newline = bool(style.random() < 0.7)
    tp, mp = trade_path(root, code, date), market_path(root, code, date)

    def repeated(lines: list[str]) -> list[str]:
        return [line for line in lines for _ in range(repeat)] if repeat_in_place else lines * repeat

    _write(tp, TRADE_HEADER, repeated(trade_lines(code, date, trades, seed, edge_rows=edge_rows)), crlf, final_newline)
    _write(mp, MARKET_HEADER, repeated(market_lines(code, date, seed, step_seconds, edge_rows, depth, volume_unit)),
           crlf, final_newline)
    return DayFiles(code, date, tp, mp)


def write_tree(root: Path, codes=("000001", "600000", "300750"), dates=(20240105, 20240108),
               seed: int = 0, trades: int = 3000, **day_options) -> list[DayFiles]:
    """Writes every (code, date) day of a tree under `root`; returns the files written."""
    return [write_day(Path(root), code, date, seed, trades, **day_options) for date in dates for code in codes]


# ---- header variant read by column name ("clock" columns) ----------------------

CLOCK_TRADE_COLUMNS = ["time", "price", "volume", "turnover", "flag"]
CLOCK_MARKET_COLUMNS = ["time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10"]
CLOCK_TRADE_EXTRA = ["exchange", "code", "date", "seq", "ask_order", "bid_order", "kind"]
CLOCK_MARKET_EXTRA = (
    ["exchange", "code", "date", "status", "prev_close", "open", "high", "low", "num_trades", "total_volume",
     "total_turnover"]
    + [f"{kind}{k}" for k in range(1, 11) for kind in ("ask_prc", "bid_prc")]
    + [f"{kind}{k}" for k in range(2, 10) for kind in ("ask_vol", "bid_vol")]
)


@dataclass(frozen=True)
class ClockStyle:
    """How one file is written: line ends, byte-order mark, header quirks."""
    crlf: bool = False
    bom: bool = False
    quoted_name: bool = False    # one required header name written in quotes
    repeated_name: bool = False  # a decoy column of a required name before the real one
    final_newline: bool = True


def clock_time(seconds: float) -> int:
    """HHMMSSmmm of a second of the day."""
    ms = int(round(seconds * 1000))
    hh, rest = divmod(ms, 3_600_000)
    mm, rest = divmod(rest, 60_000)
    ss, mmm = divmod(rest, 1000)
    return hh * 10_000_000 + mm * 100_000 + ss * 1000 + mmm


def _clock_style(seed: int, code: str, date: int, kind: int) -> ClockStyle:
    r = _rng(seed, code, date, 10 + kind)
    u = r.random(5)
    return ClockStyle(crlf=bool(u[0] < 0.5), bom=bool(u[1] < 0.4), quoted_name=bool(u[2] < 0.5),
                      repeated_name=bool(u[3] < 0.5), final_newline=bool(u[4] < 0.8))


def clock_trade_records(code: str, date: int, n: int = 3000, seed: int = 0, edge_rows: bool = True,
                        cancel_share: float = 0.08) -> list[list[str]]:
    """Trade records in the column order CLOCK_TRADE_COLUMNS + CLOCK_TRADE_EXTRA, in time order.

    About 3% of the rows fall outside the trading minutes (09:25 auction,
    lunch break, 14:58 to 15:00); cancellations carry price 0.
    """
    rng = _rng(seed, code, date, 21)
    seconds = _session_seconds(rng, n, 0.03)
    base = 5.0 + (zlib.crc32(code.encode()) % 4000) / 100.0
    price = np.round(base * np.exp(np.cumsum(rng.normal(0, 4e-4, n))), 2)
    volume = rng.choice([100, 200, 300, 500, 1000, 2000, 5000], size=n, p=[0.3, 0.2, 0.15, 0.15, 0.1, 0.06, 0.04])
    u = rng.random(n)
    flag = np.where(u < 0.48, 66, 83)
    flag[u > 1 - cancel_share] = 32
    exchange = "SZ" if code.startswith(("0", "3")) else "SH"
    records = []
    for i in range(n):
        p = 0.0 if flag[i] == 32 else price[i]
        records.append([str(clock_time(seconds[i])), f"{p:.2f}", str(volume[i]), f"{p * volume[i]:.2f}",
                        str(flag[i]), exchange, code, str(date), str(i + 1), str(1000 + 3 * i), str(2000 + 5 * i),
                        "F" if flag[i] == 32 else "0"])
    if edge_rows and n > 40:
        at = sorted(rng.choice(np.arange(5, n - 5), size=4, replace=False))
        records[at[0]][4] = "70"                        # neither buyer- nor seller-initiated
        records[at[1]] = records[at[1]][:2]             # a short row
        records[at[2]][0] = records[at[2]][0] + ".5"    # a time that is no integer
        first = next(i for i in range(n) if records[i][0].isdigit() and int(records[i][0]) >= 93000000)
        records.insert(first, ["93000000.0", f"{price[first]:.2f}", "100", f"{price[first] * 100:.2f}", "66",
                               exchange, code, str(date), "0", "0", "0", "0"])
        records.insert(first + 1, ["93000000.5", f"{price[first]:.2f}", "100", f"{price[first] * 100:.2f}", "83",
                                   exchange, code, str(date), "0", "0", "0", "0"])
    return records


def clock_market_records(code: str, date: int, seed: int = 0, step_seconds: int = 3,
                         edge_rows: bool = True) -> list[list[str]]:
    """Snapshot records in the column order CLOCK_MARKET_COLUMNS + CLOCK_MARKET_EXTRA.

    One book every `step_seconds` from 09:25 to 11:30 and 13:00 to 15:00;
    the rows before the first trade of the day show `last_prc` 0.
    """
    rng = _rng(seed, code, date, 22)
    seconds = np.concatenate([np.arange(9 * 3600 + 25 * 60, MORNING_CLOSE + 1, step_seconds),
                              np.arange(AFTERNOON_OPEN, CLOSE + 1, step_seconds)]).astype(np.float64)
    seconds = seconds + rng.integers(0, 900, len(seconds)) / 1000.0
    n = len(seconds)
    base = 5.0 + (zlib.crc32(code.encode()) % 4000) / 100.0
    last = np.round(base * np.exp(np.cumsum(rng.normal(0, 6e-4, n))), 2)
    last[:3] = 0.0
    depth = rng.integers(5, 400, (n, 4)) * 100
    exchange = "SZ" if code.startswith(("0", "3")) else "SH"
    records = []
    for i in range(n):
        fields = [str(clock_time(seconds[i])), f"{last[i]:.2f}", str(depth[i, 0]), str(depth[i, 1]),
                  str(depth[i, 2]), str(depth[i, 3])]
        extra = [exchange, code, str(date), "T", f"{base:.2f}", f"{base:.2f}", f"{base * 1.05:.2f}",
                 f"{base * 0.95:.2f}", str(7 * i), str(1000 * i), f"{1000 * i * base:.2f}"]
        extra += [f"{last[i] + d * 0.01:.2f}" for k in range(10) for d in (k + 1, -k)]
        extra += [str(depth[i, k % 4]) for k in range(16)]
        records.append(fields + extra)
    if edge_rows and n > 200:
        at = sorted(rng.choice(np.arange(100, n - 10), size=3, replace=False))
        records[at[0]][1] = "0"                     # no last price: ignored
        records[at[1]] = records[at[1]][:3]         # a short row
        records[at[2]][0] = "93000000.5"            # a time that is no integer
    return records


def write_clock_file(path: Path, columns: list[str], extra: list[str], records: list[list[str]],
                     style: ClockStyle, order_seed: int) -> None:
    """Writes `records` (columns + extra) with the columns shuffled by `order_seed`."""
    names = columns + extra
    order = list(np.random.default_rng(order_seed).permutation(len(names)))
    header = [names[k] for k in order]
    # A short record keeps only its first fields as written (a line cut short).
    body = [[(r[k] if k < len(r) else "0") for k in order][:len(r)] for r in records]
    if style.repeated_name:
        # A decoy column of the first required name, placed first; the real
        # column comes later and wins.
        header = [columns[0]] + header
        body = [["-1"] + row if len(row) else row for row in body]
    if style.quoted_name:
        k = header.index(columns[-1], 1 if style.repeated_name else 0)
        header[k] = f'"{header[k]}"'
    end = "\r\n" if style.crlf else "\n"
    text = end.join([",".join(header)] + [",".join(row) for row in body])
    if style.final_newline:
        text += end
    data = text.encode("ascii")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes((b"\xef\xbb\xbf" if style.bom else b"") + data)


def write_clock_day(root: Path, code: str, date: int, seed: int = 0, trades: int = 3000, step_seconds: int = 3,
                    edge_rows: bool = True, write_trades: bool = True, write_market: bool = True,
                    trade_style: ClockStyle | None = None, market_style: ClockStyle | None = None) -> DayFiles:
    """Writes one stock-day in the header variant; None draws the style."""
    tp, mp = trade_path(root, code, date), market_path(root, code, date)
    if write_trades:
        write_clock_file(tp, CLOCK_TRADE_COLUMNS, CLOCK_TRADE_EXTRA,
                         clock_trade_records(code, date, trades, seed, edge_rows),
                         trade_style or _clock_style(seed, code, date, 1), zlib.crc32(f"t{seed}{code}".encode()))
    if write_market:
        write_clock_file(mp, CLOCK_MARKET_COLUMNS, CLOCK_MARKET_EXTRA,
                         clock_market_records(code, date, seed, step_seconds, edge_rows),
                         market_style or _clock_style(seed, code, date, 2), zlib.crc32(f"m{seed}{code}".encode()))
    return DayFiles(code, date, tp, mp)


def write_clock_tree(root: Path, codes=("000001", "000002", "300750", "600000", "600036", "688001"),
                     dates=(20240105,), seed: int = 0, trades: int = 3000, step_seconds: int = 3,
                     trade_only=(), market_only=(), **day_options) -> list[DayFiles]:
    """Writes a tree in the header variant; `trade_only` / `market_only` codes get one file each."""
    days = []
    for date in dates:
        for code in codes:
            days.append(write_clock_day(Path(root), code, date, seed, trades, step_seconds, **day_options))
        for code in trade_only:
            days.append(write_clock_day(Path(root), code, date, seed, trades, step_seconds, write_market=False,
                                        **day_options))
        for code in market_only:
            days.append(write_clock_day(Path(root), code, date, seed, trades, step_seconds, write_trades=False,
                                        **day_options))
    return days


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description="Write a sample level-2 day-file tree.")
    parser.add_argument("root", type=Path)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--codes", nargs="+", default=None)
    parser.add_argument("--dates", nargs="+", type=int, default=None)
    parser.add_argument("--trades", type=int, default=3000, help="trade lines per stock-day")
    parser.add_argument("--step", type=int, default=3, help="seconds between snapshots")
    parser.add_argument("--repeat", type=int, default=1,
                        help="each day's data lines N times, one copy after the other (time runs back N - 1 times)")
    parser.add_argument("--repeat-in-place", action="store_true",
                        help="with --repeat, each line N times in a row (still in time order)")
    parser.add_argument("--clock-columns", action="store_true",
                        help="header variant read by column name (time as HHMMSSmmm)")
    parser.add_argument("--trade-only", nargs="*", default=[], help="codes with a trade file only (clock columns)")
    parser.add_argument("--market-only", nargs="*", default=[], help="codes with a snapshot file only (clock columns)")
    args = parser.parse_args(argv)
    if args.clock_columns:
        days = write_clock_tree(args.root, args.codes or ["000001", "000002", "300750", "600000", "600036", "688001"],
                                args.dates or [20240105], args.seed, args.trades, args.step,
                                trade_only=args.trade_only, market_only=args.market_only)
    else:
        days = write_tree(args.root, args.codes or ["000001", "600000", "300750"], args.dates or [20240105, 20240108],
                          args.seed, args.trades, step_seconds=args.step, repeat=args.repeat,
                          repeat_in_place=args.repeat_in_place)
    for day in days:
        if day.trades.exists():
            print(day.trades)
        if day.market.exists():
            print(day.market)


if __name__ == "__main__":
    main()
