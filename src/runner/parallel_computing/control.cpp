#include "runner/parallel_computing/control.hpp"

#include <nlohmann/json.hpp>

#include "core/file_paths.hpp"
#include "runner/parallel_computing/text.hpp"

namespace korvanta::parallel {

namespace {

// Streams the document once and accepts exactly the two shapes above.
class ControlSax : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<uint64_t> n_jobs;
    bool invalid = false;

    bool null() override { return scalar(false, 0); }
    bool boolean(bool) override { return scalar(false, 0); }
    bool number_integer(number_integer_t) override { return scalar(false, 0); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(true, v); }
    bool number_float(number_float_t, const string_t&) override { return scalar(false, 0); }
    bool string(string_t&) override { return scalar(false, 0); }
    bool binary(binary_t&) override { return scalar(false, 0); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        else if (!value_allowed()) return fail();
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1 && top_is_object_) {
            njobs_value_next_ = (k == "n_jobs");
            if (njobs_value_next_ && seen_njobs_) return fail();
            if (njobs_value_next_) seen_njobs_ = true;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 0 && !n_jobs) return fail();
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) top_is_array_ = true;
        else if (!value_allowed()) return fail();
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 0 && (elements_ != 1 || !n_jobs)) return fail();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

private:
    // A value at depth 1 of the object under "n_jobs", or any element of
    // the top-level array, must be the count.
    bool is_count_slot() const {
        return depth_ == 1 && ((top_is_object_ && njobs_value_next_) || top_is_array_);
    }
    bool value_allowed() {
        if (depth_ == 1 && top_is_array_) ++elements_;
        if (is_count_slot()) return false;  // a composite where the count belongs
        return true;
    }
    bool scalar(bool is_count, uint64_t v) {
        if (depth_ == 0) return fail();
        if (depth_ == 1 && top_is_array_) ++elements_;
        if (is_count_slot()) {
            if (!is_count) return fail();
            n_jobs = v;
            njobs_value_next_ = false;
        }
        return true;
    }
    bool fail() {
        invalid = true;
        return false;
    }

    int depth_ = 0;
    bool top_is_object_ = false;
    bool top_is_array_ = false;
    bool njobs_value_next_ = false;
    bool seen_njobs_ = false;
    size_t elements_ = 0;
};

std::optional<std::string> read_text_file(const std::string& path) {
    try {
        if (!file_paths::regular_or_missing(path, "")) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // a pipe or a device is never read
    }
    return file_paths::read_small_file(path);
}

}  // namespace

std::optional<uint64_t> parse_control_cmd(std::string_view text) {
    ControlSax sax;
    const bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
    if (!ok || sax.invalid) return std::nullopt;
    return sax.n_jobs;
}

namespace {

// Starts the workers `from` .. `to` - 1; the count it could start up to.
// A thread the system refuses ends the growing: the run goes on with the
// workers it has, and the line on standard error says which thread and why.
uint64_t start_added_workers(ControllerSetup& s, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
        try {
            std::thread t = s.start_worker(i);
            std::lock_guard lk(*s.handles_mutex);
            s.worker_handles->push_back(std::move(t));
        } catch (const std::system_error& e) {
            const std::string refused = "无法启动worker线程 " + std::to_string(i) + ": " +
                                        proc::os_error_text(e.code().value()) + " (the run goes on with " +
                                        std::to_string(i) + " workers)";
            s.logger.log("ERROR", std::nullopt, "CONTROL", refused);
            eprint_line("❌ 控制线程: " + refused);
            return i;
        }
    }
    return to;
}

}  // namespace

void njobs_controller_thread(ControllerSetup s) {
    uint64_t current = s.current_n_jobs;
    uint64_t refused = 0;  // a count the system did not let start, tried once (0: none)
    while (!s.all_done->load()) {
        if (auto text = read_text_file(s.control_path)) {
            const std::optional<uint64_t> wanted = parse_control_cmd(*text);
            if (wanted && *wanted != 0 && *wanted != current && *wanted != refused) {
                s.logger.log("INFO", std::nullopt, "CONTROL",
                             "n_jobs调整: " + std::to_string(current) + " -> " + std::to_string(*wanted));
                s.target_n_jobs->store(*wanted);
                const uint64_t started = *wanted > current ? start_added_workers(s, current, *wanted) : *wanted;
                refused = 0;
                if (started < *wanted) {
                    s.target_n_jobs->store(started);
                    refused = *wanted;
                }
                current = started;
            }
        }
        // Sleep in short slices so the end of the run is seen quickly.
        const auto until = std::chrono::steady_clock::now() + s.poll_interval;
        while (!s.all_done->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace korvanta::parallel
