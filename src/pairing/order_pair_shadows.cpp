// Shadow orders: per order, the numbers of the orders of its day active at
// the same time, in one buffer for the orders that stand in a pair.
#include <algorithm>

#include "pairing/order_pair_detail.hpp"

namespace korvanta::order_pair {

using namespace detail;

namespace detail {

namespace {

// Insertion sort for a list that is nearly ascending; past a budget of moves
// it hands over to std::sort, so a list in any order stays O(n log n).
void sort_nearly_ascending(int64_t* first, int64_t* last) {
    size_t budget = 8 * static_cast<size_t>(last - first) + 64;
    for (int64_t* i = first + 1; i < last; ++i) {
        const int64_t v = *i;
        int64_t* j = i;
        for (; j > first && *(j - 1) > v; --j) {
            *j = *(j - 1);
            if (--budget == 0) {
                *(j - 1) = v;  // still a permutation of the list
                std::sort(first, last);
                return;
            }
        }
        *j = v;
    }
}

}  // namespace

void fill_shadow_lists(std::span<const OrderInfo> orders, std::span<const uint32_t> chosen, size_t chosen_count,
                       ShadowLists& out, std::vector<Span>& spans) {
    spans.clear();
    spans.reserve(orders.size());
    for (size_t i = 0; i < orders.size(); ++i)
        spans.push_back({orders[i].first_time, orders[i].last_time, orders[i].order_id, chosen[i]});
    // By first time (NaN last), then by order number.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        if (NanLast{}(a.first, b.first)) return true;
        if (NanLast{}(b.first, a.first)) return false;
        return a.id < b.id;
    });
    out.first.assign(chosen_count, 0);
    out.last.assign(chosen_count, 0);
    out.ids.clear();
    out.ids.reserve(chosen_count * 16);
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& u = spans[i];
        if (u.chosen == kNotChosen) continue;
        const size_t from = out.ids.size();
        for (size_t j = i; j-- > 0;) {
            if (spans[j].last < u.first) break;
            out.ids.push_back(spans[j].id);
        }
        // Order numbers mostly rise with the first time: the earlier orders
        // reversed, then the later ones, are nearly ascending already.
        std::reverse(out.ids.begin() + static_cast<ptrdiff_t>(from), out.ids.end());
        for (size_t j = i + 1; j < spans.size(); ++j) {
            if (spans[j].first > u.last) break;
            out.ids.push_back(spans[j].id);
        }
        // Every order number occurs once in `spans`: the list needs no
        // de-duplication, only ascending order.
        sort_nearly_ascending(out.ids.data() + from, out.ids.data() + out.ids.size());
        out.first[u.chosen] = from;
        out.last[u.chosen] = out.ids.size();
    }
}

namespace {

ShadowLists shadow_lists(std::span<const OrderInfo> orders, std::span<const uint32_t> chosen, size_t chosen_count) {
    ShadowLists out;
    std::vector<Span> spans;
    fill_shadow_lists(orders, chosen, chosen_count, out, spans);
    return out;
}

}  // namespace

double overlap_ratio(std::span<const int64_t> a, std::span<const int64_t> b) {
    size_t i = 0, j = 0, common = 0, steps = 0;
    while (i < a.size() && j < b.size()) {
        ++steps;
        if (a[i] == b[j]) {
            ++common;
            ++i;
            ++j;
        } else if (a[i] < b[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    const size_t united = steps + (a.size() - i) + (b.size() - j);
    return united == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(united);
}

}  // namespace detail

ShadowMap compute_shadow_orders(const OrderMap& orders) {
    std::vector<OrderInfo> all;
    all.reserve(orders.size());
    for (const auto& [key, o] : orders) all.push_back(o);
    std::vector<uint32_t> chosen(all.size());
    for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = static_cast<uint32_t>(i);
    const ShadowLists lists = shadow_lists(all, chosen, all.size());
    ShadowMap out;
    for (size_t k = 0; k < all.size(); ++k) {
        const auto list = lists.list(k);
        out.emplace(all[k].order_id, std::vector<int64_t>(list.begin(), list.end()));
    }
    return out;
}

}  // namespace korvanta::order_pair
