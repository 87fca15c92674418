"""Peer meeting features against a plain-Python reference on generated trees."""
import copy
import math
import os
from pathlib import Path

import pytest

import korvanta
import level2_sample as sample
import meeting_reference as ref

DATE = 20240105
BUCKET0 = [f"0000{i:02d}" for i in range(1, 11)]
CODES = BUCKET0 + ["300059", "300750", "600000", "600036", "601318", "688001", "688981"]
T = 239


def same(a, b):
    return a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


def assert_close(native, reference, tol=1e-9):
    assert len(native) == len(reference)
    for i, (x, y) in enumerate(zip(native, reference)):
        assert same(x, y) or abs(x - y) <= tol, (i, x, y)


@pytest.fixture(scope="module", autouse=True)
def reference_parses_each_day_once():
    """The reference's per-day parse, kept by the contents of the day's two
    files: the rows share one tree and the loader rows their unchanged peers,
    and an edited file is parsed anew. Each call gets a copy of its own."""
    kept = {}

    def contents(kind, date, code):
        try:
            return Path(ref.day_path(kind, date, code)).read_bytes()
        except OSError:
            return None  # the reference's own read reports it

    def by_contents(function):
        def call(date, code, *flags):
            key = (date, code, flags, contents("trade", date, code), contents("snapshot", date, code))
            if key not in kept:
                kept[key] = function(date, code, *flags)
            return copy.deepcopy(kept[key])
        return call

    with pytest.MonkeyPatch.context() as patch:
        for name in ("load_symbol", "prepared"):
            patch.setattr(ref, name, by_contents(getattr(ref, name)))
        yield


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("meeting")
    sample.write_clock_tree(root, CODES, [DATE], seed=3, trades=500, step_seconds=6,
                            trade_only=["000011"], market_only=["000012"])
    return root


@pytest.fixture
def at_root(monkeypatch):
    def point(root):
        monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    return point


def test_names_are_profile_major():
    scalars, vectors = korvanta.personalized_meeting_feature_names()
    assert (len(scalars), len(vectors)) == (120, 80)
    assert scalars[0] == "cwalk_peer_stability_base"
    assert scalars[30] == "cwalk_peer_stability_sensitive"
    assert scalars[62] == "cwalk_herd_peak_smooth"
    assert scalars[-1] == "cwalk_tail_heat_asymmetry_crowded"
    assert vectors[20] == "cwalk_peer_strength_vector_sensitive"
    assert vectors[-1] == "cwalk_volume_weighted_peer_strength_vector_crowded"
    assert len(set(scalars)) == 120 and len(set(vectors)) == 80


@pytest.mark.parametrize("anchor, size, method", [
    ("000005", 100, "code"),          # the whole bucket
    ("000001", 4, "code"),            # window at the start of the list
    ("000010", 3, "code"),            # window at the end
    ("000006", 5, "code"),
    ("000005", 4, "ret_corr"),
    ("000005", 3, "code_ret_corr"),
    ("000003", 3, "vol_corr"),
    ("000008", 4, "turnover_corr"),
    ("000008", 4, "amplitude_corr"),
    ("000008", 4, "buy_ratio_corr"),
    ("000008", 4, "co_move"),
    ("000008", 4, "co_burst"),
    ("000008", 4, "granger"),
    ("000008", 4, "multidim"),
    ("000002", 3, "code_multidim"),
    ("600036", 2, "book_tilt_corr"),
    ("688001", 2, "code"),
    ("300750", 1, "code"),
])
def test_agrees_with_reference(tree, at_root, anchor, size, method):
    at_root(tree)
    scalars, scalar_names, vectors, vector_names = korvanta.personalized_meeting_features(DATE, anchor, size, method)
    want_scalars, want_vectors = ref.features(DATE, anchor, size, method)
    assert (scalar_names, vector_names) == korvanta.personalized_meeting_feature_names()
    assert_close(scalars, want_scalars)
    assert len(vectors) == 80 and all(len(v) == T for v in vectors)
    for v, w in zip(vectors, want_vectors):
        assert_close(v, w)


def test_similarity_selection_differs_from_code_window(tree, at_root):
    # The fixture is rich enough that ret_corr picks other peers than the window.
    at_root(tree)
    assert ref.select(DATE, "000005", 4, "ret_corr") != ref.select(DATE, "000005", 4, "code")
    assert ref.select(DATE, "000005", 100, "code") == BUCKET0  # one-folder codes never enter
    assert (korvanta.personalized_meeting_features(DATE, "000005", 4, "ret_corr")[0]
            != korvanta.personalized_meeting_features(DATE, "000005", 4, "code")[0])


def test_defaults_are_100_and_code(tree, at_root):
    at_root(tree)
    assert (korvanta.personalized_meeting_features(DATE, "000004")
            == korvanta.personalized_meeting_features(date=DATE, symbol="000004", universe_size=100,
                                                      selection_method="code"))


def test_anchor_alone(tree, at_root):
    at_root(tree)
    scalars = korvanta.personalized_meeting_features(DATE, "000007", 1)[0]
    for p in range(4):
        block = scalars[30 * p:30 * (p + 1)]
        assert block[3] == 1.0     # loneliness
        assert block[17] == T      # lone-wolf streak
        assert block[0] == 0.0     # peer stability
        assert block[8] == 1.0     # theme turnover
        assert block[9] == 0.0     # return to the open theme


@pytest.mark.parametrize("kwargs, error", [
    (dict(universe_size=None), TypeError),
    (dict(selection_method=None), TypeError),
    (dict(universe_size=-1), OverflowError),
    (dict(universe_size="3"), TypeError),
    (dict(date=2**31), OverflowError),
    (dict(symbol=1), TypeError),
])
def test_argument_conversion(kwargs, error):
    args = dict(date=DATE, symbol="000001") | kwargs
    with pytest.raises(error):
        korvanta.personalized_meeting_features(**args)


# ---- the loader's rows: what changes the features and what does not ----------------


SMALL = ["000001", "000002", "000003", "000004", "000005"]
ANCHOR = "000003"
PLAIN = sample.ClockStyle()


_PEER_FILES = {}  # the peers are the same in every small tree: generated once


def write_small_tree(root, trade_edit=None, market_edit=None, anchor_trade_style=PLAIN, anchor_market_style=PLAIN,
                     order_seed=1, extra_column=False):
    for code in SMALL:
        if code == ANCHOR:
            continue
        if code not in _PEER_FILES:
            day = sample.write_clock_day(root, code, DATE, seed=5, trades=300, step_seconds=20,
                                         trade_style=PLAIN, market_style=PLAIN)
            _PEER_FILES[code] = (day.trades.read_bytes(), day.market.read_bytes())
            continue
        for path, data in zip((sample.trade_path(root, code, DATE), sample.market_path(root, code, DATE)),
                              _PEER_FILES[code]):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    trades = sample.clock_trade_records(ANCHOR, DATE, 300, seed=5)
    books = sample.clock_market_records(ANCHOR, DATE, seed=5, step_seconds=20)
    if trade_edit:
        trade_edit(trades)
    if market_edit:
        market_edit(books)
    trade_extra, market_extra = list(sample.CLOCK_TRADE_EXTRA), list(sample.CLOCK_MARKET_EXTRA)
    if extra_column:
        trade_extra.append("note")
        market_extra.append("note")
        trades = [r + ['"x,y"'] if len(r) > 5 else r for r in trades]
        books = [r + ["z"] if len(r) > 6 else r for r in books]
    sample.write_clock_file(sample.trade_path(root, ANCHOR, DATE), sample.CLOCK_TRADE_COLUMNS, trade_extra,
                            trades, anchor_trade_style, order_seed)
    sample.write_clock_file(sample.market_path(root, ANCHOR, DATE), sample.CLOCK_MARKET_COLUMNS, market_extra,
                            books, anchor_market_style, order_seed + 1)
    return root


def quote_fields(path):
    """Every field of the file written in quotes (a comma inside stays one field)."""
    import csv
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    with open(path, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator="\r").writerows(rows)


def result(root, monkeypatch):
    monkeypatch.setenv("KORVANTA_LEVEL2_PATH", str(root))
    return korvanta.personalized_meeting_features(DATE, ANCHOR, 5)


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    root = write_small_tree(tmp_path_factory.mktemp("baseline"))
    os.environ["KORVANTA_LEVEL2_PATH"] = str(root)
    try:
        return korvanta.personalized_meeting_features(DATE, ANCHOR, 5)
    finally:
        del os.environ["KORVANTA_LEVEL2_PATH"]


def inserted(at, record):
    def edit(rows):
        rows.insert(at if at >= 0 else len(rows) + at, list(record))
    return edit


def inserted_at_previous_price(at, time, volume="90000"):
    """A trade row at `at` priced as the last accepted trade before it, so
    that the previous-price memory of the up and down ticks stays as it was."""
    def edit(rows):
        price = next(r[1] for r in reversed(rows[:at]) if len(r) > 4 and r[4] != "32")
        rows.insert(at, trade(time, price, volume, "1.00", "66"))
    return edit


def cancellations(rows):
    # Flag-32 rows with real-looking prices, inside and outside the grid,
    # between every 37 rows.
    for k in range(len(rows) - 1, 0, -37):
        rows.insert(k, [rows[k][0], "123.45", "700", "86415.00", "32"] + ["0"] * 7)


def trade(time, price="10.00", volume="100", turnover="1000.00", flag="66"):
    return [time, price, volume, turnover, flag] + ["0"] * 7


def book(time, last="10.00", vols=("500", "400", "300", "200")):
    return [time, last, *vols] + ["0"] * len(sample.CLOCK_MARKET_EXTRA)


@pytest.mark.parametrize("changes, options", [
    (False, dict(anchor_trade_style=sample.ClockStyle(crlf=True, bom=True, quoted_name=True, repeated_name=True),
                 anchor_market_style=sample.ClockStyle(crlf=True, bom=True, quoted_name=True, repeated_name=True,
                                                       final_newline=False))),
    (False, dict(order_seed=99)),                                              # another column order
    (False, dict(extra_column=True)),                                         # a quoted field with a comma
    (False, dict(trade_edit=cancellations)),
    (False, dict(trade_edit=inserted_at_previous_price(200, "715827974600000"))),  # garbage time
    (False, dict(trade_edit=inserted(200, trade("93000000.5", "99.0", "90000")))),
    (False, dict(trade_edit=inserted_at_previous_price(200, "92500000"))),          # call auction
    (False, dict(trade_edit=inserted_at_previous_price(200, "145800000"))),         # after 14:57
    (False, dict(trade_edit=inserted(200, ["101500000", "99.0"]))),                       # short row
    (False, dict(trade_edit=inserted(200, trade("101500000", "abc")))),                   # price does not parse
    (False, dict(market_edit=inserted(300, book("101500000", "0")))),
    (False, dict(market_edit=inserted(300, book("101500000", "-3")))),
    (True, dict(trade_edit=inserted_at_previous_price(200, "93000000"))),   # the same row inside the grid
    (True, dict(trade_edit=inserted(200, trade("92500000", "99.0")))),       # outside, but a new previous price
    (True, dict(trade_edit=inserted(150, trade("93000000.0", "99.0", "90000", "8910000.00", "83")))),
    (True, dict(trade_edit=inserted(150, trade("93000000", "99.0", "90000", "8910000.00", "70")))),
    (True, dict(trade_edit=inserted(150, trade(" 9.3e7 ", "99.0", "90000", "8910000.00", "66")))),
    (True, dict(market_edit=inserted(300, book("101500000", "nan")))),
    (True, dict(market_edit=inserted(300, book("101500000", "12.5", ("1e9", "1", "1", "1e9"))))),
])
def test_loader_rows(tmp_path, monkeypatch, baseline, changes, options):
    root = write_small_tree(tmp_path, **options)
    got = result(root, monkeypatch)
    if not changes:
        assert got == baseline
        return
    assert got != baseline
    want_scalars, want_vectors = ref.features(DATE, ANCHOR, 5)
    assert_close(got[0], want_scalars)
    for v, w in zip(got[2], want_vectors):
        assert_close(v, w)


def test_quoted_fields_and_cr_line_ends_change_nothing(tmp_path, monkeypatch, baseline):
    root = write_small_tree(tmp_path)
    quote_fields(sample.trade_path(root, ANCHOR, DATE))
    quote_fields(sample.market_path(root, ANCHOR, DATE))
    assert result(root, monkeypatch) == baseline


def test_member_without_snapshot_rows(tmp_path, monkeypatch):
    # A peer whose snapshot file has a header only: NaN prices flow into its
    # rows, the features still match the reference.
    root = write_small_tree(tmp_path)
    path = sample.market_path(root, "000004", DATE)
    path.write_text(path.read_text().splitlines()[0] + "\n")
    got = result(root, monkeypatch)
    want_scalars, want_vectors = ref.features(DATE, ANCHOR, 5)
    assert_close(got[0], want_scalars)
    for v, w in zip(got[2], want_vectors):
        assert_close(v, w)
