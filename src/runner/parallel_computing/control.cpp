#include "runner/parallel_computing/control.hpp"

#include <nlohmann/json.hpp>

#include "core/file_paths.hpp"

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

void njobs_controller_thread(ControllerSetup s) {
    uint64_t current = s.current_n_jobs;
    while (!s.all_done->load()) {
        if (auto text = read_text_file(s.control_path)) {
            const std::optional<uint64_t> wanted = parse_control_cmd(*text);
            if (wanted && *wanted != 0 && *wanted != current) {
                s.logger.log("INFO", std::nullopt, "CONTROL",
                             "n_jobs调整: " + std::to_string(current) + " -> " + std::to_string(*wanted));
                s.target_n_jobs->store(*wanted);
                for (uint64_t i = current; i < *wanted; ++i) {
                    std::thread t = s.start_worker(i);
                    std::lock_guard lk(*s.handles_mutex);
                    s.worker_handles->push_back(std::move(t));
                }
                current = *wanted;
            }
        }
        // Sleep in short slices so the end of the run is seen quickly.
        const auto until = std::chrono::steady_clock::now() + s.poll_interval;
        while (!s.all_done->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace korvanta::parallel
