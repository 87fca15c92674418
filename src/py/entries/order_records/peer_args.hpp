// Arguments shared by the peer-statistics entries: the trade arrays, read in
// signature order before any scalar, and the peer options.
#pragma once

#include <optional>
#include <string>

#include "py/binding.hpp"

namespace korvanta::entries::peer_args {

// `exchtime` is int64 nanoseconds for the price statistics and float64
// nanoseconds for the time-gap indicators.
template <class Time>
struct TradeArrayArgs {
    py::Array<double, 1> volume;
    py::Array<Time, 1> exchtime;
    py::Array<double, 1> price;
    py::Array<int32_t, 1> flag;
    std::optional<py::Array<int64_t, 1>> ask_order, bid_order;

    static TradeArrayArgs read(const py::Args& args, bool with_orders) {
        TradeArrayArgs t{args.get<py::Array<double, 1>>("volume"), args.get<py::Array<Time, 1>>("exchtime"),
                         args.get<py::Array<double, 1>>("price"), args.get<py::Array<int32_t, 1>>("flag"),
                         std::nullopt, std::nullopt};
        if (with_orders) {
            t.ask_order.emplace(args.get<py::Array<int64_t, 1>>("ask_order"));
            t.bid_order.emplace(args.get<py::Array<int64_t, 1>>("bid_order"));
        }
        return t;
    }

    // The memory of every array, checked for contiguity in parameter order.
    template <class Spans>
    Spans spans() const {
        Spans a{volume.span(), exchtime.span(), price.span(), flag.span(), {}, {}};
        if (ask_order) a.ask_order = ask_order->span();
        if (bid_order) a.bid_order = bid_order->span();
        return a;
    }
};

struct PeerOptions {
    uint64_t min_count;
    std::string use_flag;
    uint64_t num_buckets;
};

// min_count, use_flag and (for the bucketed functions) num_buckets, none of
// which accepts None.
inline PeerOptions read_options(const py::Args& args, uint64_t min_count, const char* use_flag, bool bucketed) {
    PeerOptions o{args.get<uint64_t>("min_count", min_count), args.get<std::string>("use_flag", use_flag), 0};
    if (bucketed) o.num_buckets = args.get<uint64_t>("num_buckets", 20);
    return o;
}

}  // namespace korvanta::entries::peer_args
