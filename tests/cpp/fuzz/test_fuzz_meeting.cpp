// Mutation fuzzing of the peer meeting loaders: damaged trade and snapshot
// files give a stock's aggregates or a documented error, and the features
// computed from whatever was loaded never fault.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "meeting/role_features.hpp"
#include "meeting/selection.hpp"
#include "meeting/symbol_loader.hpp"
#include "meeting/universe.hpp"

namespace {

using fuzz::Bytes;
namespace mt = korvanta::meeting;
namespace fs = std::filesystem;

// Names both the day folder and the file stem, and is also the date given to the loaders, so the
// three can't drift apart.
constexpr int32_t kDate = 20240105;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Points the data root at `root` while alive.
class RootSetting {
public:
    // Copies the old value into a string before setenv, because the pointer from getenv may not
    // survive the change.
    explicit RootSetting(const std::string& root) {
        if (const char* v = std::getenv("KORVANTA_LEVEL2_PATH")) previous_ = v;
        setenv("KORVANTA_LEVEL2_PATH", root.c_str(), 1);
    }
    // A variable that was unset before is removed again, not left behind as an empty string.
    ~RootSetting() {
        if (previous_) setenv("KORVANTA_LEVEL2_PATH", previous_->c_str(), 1);
        else unsetenv("KORVANTA_LEVEL2_PATH");
    }

private:
    std::optional<std::string> previous_;
};

// For folder "transaction" and code 000001 this gives
// root/20240105/transaction/000001_20240105_transaction.csv.
std::string day_file(const std::string& root, const char* folder, const char* code, const char* suffix) {
    return root + "/" + std::to_string(kDate) + "/" + folder + "/" + code + "_" + std::to_string(kDate) + suffix;
}

// Loads the damaged anchor beside a sound peer and computes the features of
// every profile on what came back.
void load_and_compute() {
    fuzz::attempt("load_selection_prepared", [] { mt::load_selection_prepared(kDate, "000001", true, true); });
    fuzz::attempt("load_symbol_data", [] {
        // Braced elements are evaluated in order, so if the anchor 000001 throws, neither the peer
        // nor the features run for that input.
        const std::vector<mt::SymbolData> loaded{mt::load_symbol_data(kDate, "000001"),
                                                 mt::load_symbol_data(kDate, "000002")};
        const mt::PrecomputedUniverse u = mt::precompute_universe(loaded, "000001");
        for (const mt::MeetingProfile& p : mt::kMeetingProfiles) mt::compute_role_features(u, p);
    });
}

TEST(FuzzMeeting, DamagedDayFilesGiveAggregatesOrTheirError) {
    const fuzz::TempDir dir;
    // Declared after dir and so destroyed first: the environment is restored before the directory
    // object goes.
    const RootSetting setting(dir.path());
    // The undamaged seed already holds awkward forms: a byte order mark, quoted cells, CRLF ends,
    // a time with a decimal point, inf, nan and a last row cut after three fields.
    const std::string trades =
        "\xEF\xBB\xBFseq,\"flag\",time,price,volume,turnover\r\n"
        "1,66,93000000,10.5,100,1050\r\n2,83,93000500.0,10.4,200,2080\r\n3,32,93001000,0,100,0\r\n"
        "4,70,\"93100000\",1e1,300,3000\r\n5,66,145659999,inf,1,nan\r\n6,83,93200000\r\n";
    // Mixes columns out of level order, a short row, a blank line, a lone CR as a row end and a
    // quoted cell holding a comma and a quote.
    const std::string market =
        "time,bid_vol10,last_prc,ask_vol1,bid_vol1,ask_vol10,x\n"
        "93000000,5,10.5,6,7,8,a\n93003000,1e3,10.6,2,3,4\n\n93100000,1,0,1,1,1\r"
        "113000000,9,nan,9,9,9\n145700000,\"1\",10.2,2,3,4,\"q,\"\"\"\n";
    for (const char* code : {"000001", "000002"}) {
        const std::string tp = day_file(dir.path(), "transaction", code, "_transaction.csv");
        const std::string mp = day_file(dir.path(), "market_data", code, "_market_data.csv");
        fs::create_directories(fs::path(tp).parent_path());
        fs::create_directories(fs::path(mp).parent_path());
        fuzz::write_file(tp, bytes_of(trades));
        fuzz::write_file(mp, bytes_of(market));
    }
    const std::string anchor_trades = day_file(dir.path(), "transaction", "000001", "_transaction.csv");
    const std::string anchor_market = day_file(dir.path(), "market_data", "000001", "_market_data.csv");
    // Only the anchor's file is overwritten; 000002 keeps the sound copy written above.
    fuzz::fuzz_samples({{"meeting trades", bytes_of(trades), {}}}, fuzz::iterations(200), [&](const Bytes& input) {
        fuzz::write_file(anchor_trades, input);
        load_and_compute();
    });
    // Without this the market rounds would run beside the last damaged trades, and a failure could
    // come from either file.
    fuzz::write_file(anchor_trades, bytes_of(trades));
    fuzz::fuzz_samples({{"meeting market", bytes_of(market), {}}}, fuzz::iterations(200), [&](const Bytes& input) {
        fuzz::write_file(anchor_market, input);
        load_and_compute();
    });
}

}  // namespace
