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
line end, snapshot lines cut short, a snapshot with an empty ask side and one
without a time.

    python tools/level2_sample.py ROOT --seed 7 --codes 000001 600000 --dates 20240105 20240108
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
                outside_share: float = 0.03) -> list[str]:
    """The data lines of one trade file (no header, no line ends)."""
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
    return lines


def market_lines(code: str, date: int, seed: int = 0, step_seconds: int = 3,
                 edge_rows: bool = True) -> list[str]:
    """The data lines of one snapshot file: one book every `step_seconds`."""
    rng = _rng(seed, code, date, 2)
    seconds = np.concatenate([
        np.arange(AUCTION_OPEN, MORNING_CLOSE + 1, step_seconds),
        np.arange(AFTERNOON_OPEN, CLOSE + 1, step_seconds),
    ]).astype(np.float64)
    n = len(seconds)
    exchtime = day_start_us(date) + (seconds * 1_000_000).astype(np.int64) + rng.integers(0, 900_000, n)
    base = 5.0 + (zlib.crc32(code.encode()) % 4000) / 100.0
    mid = np.round(base * np.exp(np.cumsum(rng.normal(0, 3e-4, n))), 2)

    def depth(kind: int) -> tuple[np.ndarray, np.ndarray]:
        # Level volumes on a slowly moving scale, with runs of thin books.
        scale = 20_000 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
        thin = np.ones(n)
        for start in rng.integers(0, n - 50, size=max(4, n // 300)):
            thin[start:start + rng.integers(5, 45)] = rng.uniform(0.1, 0.4)
        vols = np.round(scale[:, None] * thin[:, None] * rng.lognormal(0, 0.6, (n, 10)) / 100) * 100
        ref = np.round(scale * 10 * rng.uniform(1.1, 1.6, n) / 100) * 100
        return vols.astype(np.int64), ref.astype(np.int64)

    ask_vols, ask_ref = depth(0)
    bid_vols, bid_ref = depth(1)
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
              step_seconds: int = 3, edge_rows: bool = True) -> DayFiles:
    """Writes the trade and snapshot file of one stock-day; None draws the line style."""
    style = _rng(seed, code, date, 3)
    if crlf is None:
        crlf = bool(style.random() < 0.5)
    if final_newline is None:
        final_newline = bool(style.random() < 0.7)
    tp, mp = trade_path(root, code, date), market_path(root, code, date)
    _write(tp, TRADE_HEADER, trade_lines(code, date, trades, seed), crlf, final_newline)
    _write(mp, MARKET_HEADER, market_lines(code, date, seed, step_seconds, edge_rows), crlf, final_newline)
    return DayFiles(code, date, tp, mp)


def write_tree(root: Path, codes=("000001", "600000", "300750"), dates=(20240105, 20240108),
               seed: int = 0, trades: int = 3000, **day_options) -> list[DayFiles]:
    """Writes every (code, date) day of a tree under `root`; returns the files written."""
    return [write_day(Path(root), code, date, seed, trades, **day_options) for date in dates for code in codes]


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description="Write a sample level-2 day-file tree.")
    parser.add_argument("root", type=Path)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--codes", nargs="+", default=["000001", "600000", "300750"])
    parser.add_argument("--dates", nargs="+", type=int, default=[20240105, 20240108])
    parser.add_argument("--trades", type=int, default=3000, help="trade lines per stock-day")
    parser.add_argument("--step", type=int, default=3, help="seconds between snapshots")
    args = parser.parse_args(argv)
    days = write_tree(args.root, args.codes, args.dates, args.seed, args.trades, step_seconds=args.step)
    for day in days:
        print(day.trades)
        print(day.market)


if __name__ == "__main__":
    main()
