/*
 * Loads what a run shares, a style table from parquet and float32 arrays from .npy files, into one
 * read-only object. Each array goes through load_array to read_npy_f32 and read_npy_fd, which
 * decode the header, test it against the file size and bring the values to native byte order and
 * row-major layout; load_array then demands the shape set by dates and stocks. Loading failures
 * travel as text, a requested stop as an exception. The refuse functions look at the paths alone,
 * without loading anything.
 */
#include "screening/tail_v4_pipeline/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/file_paths.hpp"
#include "core/numeric.hpp"
#include "error.hpp"

namespace korvanta::screening {

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// Written as Python prints a tuple: (5,) for one axis, (3, 4) for two, () for none.
std::string shape_text(const std::vector<size_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// Reads exactly `n` bytes at the current offset; false on a short read or error.
bool read_exact(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        // A read interrupted by a signal is retried. A return of 0 is the end of the file and
        // fails, so a partly filled buffer is not reported as success.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// ---- the header dictionary: {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), } ----

struct NpyHeader {
    std::string descr;
    bool fortran_order = false;
    std::vector<size_t> shape;
};

// Parser for the small part of Python's literal syntax that the header uses. A cursor moves
// forward over text the caller must keep alive. After a helper fails the cursor may stand
// mid-token, so parse gives up at the first error.
class HeaderParser {
public:
    explicit HeaderParser(std::string_view text) : s_(text) {}

    std::optional<std::string> parse(NpyHeader& h) {
        bool seen_descr = false, seen_order = false, seen_shape = false;
        skip();
        if (!eat('{')) return "头部不是字典";
        while (true) {
            skip();
            // Tested at the head of each round, which is what lets a comma stand before the
            // closing brace. Text after the brace, such as padding, is not looked at.
            if (eat('}')) break;
            std::string key;
            if (!quoted(key)) return "头部的键不是字符串";
            skip();
            if (!eat(':')) return "头部缺少冒号";
            skip();
            if (key == "descr") {
                if (!quoted(h.descr)) return "descr 不是字符串";
                seen_descr = true;
            } else if (key == "fortran_order") {
                if (word("True")) h.fortran_order = true;
                else if (word("False")) h.fortran_order = false;
                else return "fortran_order 不是布尔值";
                seen_order = true;
            } else if (key == "shape") {
                if (!tuple(h.shape)) return "shape 不是整数元组";
                seen_shape = true;
            } else {
                return "头部含未知的键 " + key;
            }
            skip();
            if (eat(',')) continue;
            skip();
            if (eat('}')) break;
            return "头部格式错误";
        }
        if (!seen_descr || !seen_order || !seen_shape) return "头部缺少 descr、fortran_order 或 shape";
        return std::nullopt;
    }

private:
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    // Takes either quote mark and ends at the next one of the same kind. Backslashes have no
    // special meaning.
    bool quoted(std::string& out) {
        if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return false;
        const char q = s_[i_++];
        const size_t end = s_.find(q, i_);
        if (end == std::string_view::npos) return false;
        out.assign(s_.substr(i_, end - i_));
        i_ = end + 1;
        return true;
    }
    // Accepts (), (3,) and (3, 4), and also (3), which Python would read as a plain number.
    bool tuple(std::vector<size_t>& out) {
        out.clear();
        if (!eat('(')) return false;
        while (true) {
            skip();
            if (eat(')')) return true;
            size_t begin = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            const auto v = parse_decimal_u64(s_.substr(begin, i_ - begin));
            if (!v) return false;
            out.push_back(static_cast<size_t>(*v));
            skip();
            if (eat(',')) continue;
            skip();
            if (eat(')')) return true;
            return false;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

// Byte order of a float32 descr, or nothing for another type.
std::optional<bool> float32_big_endian(std::string_view descr) {
    // '=' means native order and is read as little-endian. This fits the byte swap in read_npy_fd,
    // which assumes a little-endian machine.
    if (descr == "<f4" || descr == "=f4") return false;
    if (descr == ">f4") return true;
    return std::nullopt;
}

std::variant<NpyArrayF32, std::string> read_npy_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_text(errno);
    const auto file_size = static_cast<uint64_t>(st.st_size);
    // Version 1 stores a two-byte header length, so its dictionary starts at 10; versions 2 and 3
    // use four bytes and start at 12. The first 10 bytes are read the same way for each.
    unsigned char prefix[12];
    if (file_size < 10 || !read_exact(fd, prefix, 10)) return std::string("不是 .npy 文件（文件过短）");
    if (std::memcmp(prefix, "\x93NUMPY", 6) != 0) return std::string("不是 .npy 文件（魔数错误）");
    const unsigned major = prefix[6];
    uint64_t header_len = 0, header_start = 10;
    if (major == 1) {
        header_len = prefix[8] | (uint64_t{prefix[9]} << 8);
    } else if (major == 2 || major == 3) {
        if (!read_exact(fd, prefix + 10, 2)) return std::string("不是 .npy 文件（文件过短）");
        header_len = prefix[8] | (uint64_t{prefix[9]} << 8) | (uint64_t{prefix[10]} << 16) |
                     (uint64_t{prefix[11]} << 24);
        header_start = 12;
    } else {
        return "不支持的 .npy 版本 " + std::to_string(major) + "." + std::to_string(prefix[7]);
    }
    // Checked before the allocation, so that a damaged length gives a message and not a request
    // for up to 4 GiB.
    if (header_len > file_size - header_start) return std::string(".npy 头部长度超出文件");
    std::string header(static_cast<size_t>(header_len), '\0');
    if (!read_exact(fd, header.data(), header.size())) return std::string("读取 .npy 头部失败");

    NpyHeader h;
    if (auto err = HeaderParser(header).parse(h)) return ".npy 头部无效: " + *err;
    const auto big_endian = float32_big_endian(h.descr);
    if (!big_endian) return "不支持的 dtype " + h.descr + "，需要 float32";
    // Starting from 1 gives the shape () one value, while a zero extent gives an empty array,
    // which is accepted.
    size_t count = 1;
    for (size_t extent : h.shape)
        if (mul_overflows(count, extent, &count)) return "形状 " + shape_text(h.shape) + " 过大";
    size_t bytes = 0;
    const uint64_t data_size = file_size - header_start - header_len;
    // Also tested before allocating. Shape (3, 4) needs 12 * 4 = 48 bytes; extra bytes after the
    // data are tolerated, fewer are an error.
    if (mul_overflows(count, sizeof(float), &bytes) || bytes > data_size)
        return "文件数据 " + std::to_string(data_size) + " 字节，少于形状 " + shape_text(h.shape) + " 所需";

    NpyArrayF32 out;
    out.shape = h.shape;
    out.values.resize(count);
    if (!read_exact(fd, out.values.data(), bytes)) return std::string("读取 .npy 数据失败");
    if (*big_endian)
        for (float& v : out.values) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            u = __builtin_bswap32(u);
            std::memcpy(&v, &u, 4);
        }
    // With fewer than two axes both layouts are the same.
    if (h.fortran_order && h.shape.size() >= 2) {
        // Column-major to row-major: the element with C index (i0, .., ik)
        // sits at Fortran offset i0 + n0 * (i1 + n1 * (...)).
        std::vector<float> c_order(count);
        const size_t nd = h.shape.size();
        std::vector<size_t> idx(nd, 0);
        // For shape (2, 3), c = 1 is the index (0, 1): f becomes 0 * 3 + 1 = 1, then 1 * 2 + 0 =
        // 2, so the value comes from offset 2.
        for (size_t c = 0; c < count; ++c) {
            size_t f = 0;
            for (size_t k = nd; k-- > 0;) f = f * h.shape[k] + idx[k];
            c_order[c] = out.values[f];
            // Steps the index like an odometer, last axis fastest: an axis that reaches its extent
            // returns to 0 and carries to the one before.
            for (size_t k = nd; k-- > 0;) {
                if (++idx[k] < h.shape[k]) break;
                idx[k] = 0;
            }
        }
        out.values = std::move(c_order);
    }
    return out;
}

// Reads one array of the run and checks its shape; the run's message on failure.
std::optional<std::string> load_array(const std::string& path, const char* label, std::vector<size_t> expected,
                                      std::vector<float>& into) {
    const std::string prefix = std::string("读取 ") + label + ".npy 失败: ";
    auto got = read_npy_f32(path);
    if (auto* err = std::get_if<std::string>(&got)) return prefix + *err;
    auto& array = std::get<NpyArrayF32>(got);
    // The number of axes counts as well: (D, 1) is refused where (D,) is expected. `into` is left
    // untouched on failure.
    if (array.shape != expected) {
        const char* axes = expected.size() == 1 ? "(len(dates),)" : "(len(dates), len(stocks))";
        return prefix + "形状 " + shape_text(array.shape) + " 与 " + axes + " = " + shape_text(expected) + " 不符";
    }
    into = std::move(array.values);
    return std::nullopt;
}

}  // namespace

std::variant<NpyArrayF32, std::string> read_npy_f32(const std::filesystem::path& path) {
    proc::Fd fd;
    try {
        fd = file_paths::open_regular(path.string(), "打开 " + path.string() + " 失败: ");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return read_npy_fd(fd.get());
}

void refuse_inputs_that_are_not_files(const InputPaths& paths) {
    const std::pair<const std::string&, const char*> inputs[] = {
        {paths.style_data, "style_data"},     {paths.ret_gap1, "ret_gap1.npy"},
        {paths.ret_sum_gap1, "ret_sum_gap1.npy"}, {paths.ret_gap5, "ret_gap5.npy"},
        {paths.ret_sum_gap5, "ret_sum_gap5.npy"}, {paths.restrict_mask, "restrict.npy"},
        {paths.index_ret, "index_ret.npy"},
    };
    // The results are dropped, so a refusal reaches the caller as an exception. The .npy names
    // match those in load_array's messages.
    for (const auto& [path, name] : inputs)
        (void)file_paths::regular_or_missing(path, std::string("读取 ") + name + " 失败: ");
}

std::string factor_file_prefix(const std::string& path) { return "打开因子文件失败 " + path + ": "; }

void refuse_factor_file_that_is_not_a_file(const std::string& path) {
    (void)file_paths::regular_or_missing(path, factor_file_prefix(path));
}

// `settings` must arrive with dates and stocks filled in, as their sizes fix the expected shapes.
// The arrays are loaded into this function's own copy and handed out only when all are in place,
// so a failure returns nothing half loaded.
std::variant<std::shared_ptr<const SharedInputs>, std::string> load_shared_inputs(
    SharedInputs settings, const InputPaths& paths, const std::atomic<bool>* caller_stop) {
    try {
        settings.style = io_neutralization::load_from_parquet_io_optimized(paths.style_data, caller_stop);
    } catch (const io_neutralization::NeutralizationStopped&) {
        // A stop is kept apart from errors: it leaves as an exception, while the handler below
        // turns other failures into text.
        throw ScreeningStopped{};
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    }
    const size_t D = settings.dates.size(), S = settings.stocks.size();
    // The entries refer to vectors inside `settings`, so it may be moved from only after the loop.
    const struct {
        const std::string& path;
        const char* label;
        std::vector<float>& into;
    } matrices[] = {
        {paths.ret_gap1, "ret_gap1", settings.ret_gap1},
        {paths.ret_sum_gap1, "ret_sum_gap1", settings.ret_sum_gap1},
        {paths.ret_gap5, "ret_gap5", settings.ret_gap5},
        {paths.ret_sum_gap5, "ret_sum_gap5", settings.ret_sum_gap5},
        {paths.restrict_mask, "restrict", settings.restrict_mask},
    };
    // Polled before each array, so a stop takes effect between files, not in the middle of a read.
    const auto stop_here = [&] {
        if (caller_stop && caller_stop->load()) throw ScreeningStopped{};
    };
    for (const auto& m : matrices) {
        stop_here();
        if (auto err = load_array(m.path, m.label, {D, S}, m.into)) return *err;
    }
    stop_here();
    if (auto err = load_array(paths.index_ret, "index_ret", {D}, settings.index_ret)) return *err;
    return std::make_shared<const SharedInputs>(std::move(settings));
}

}  // namespace korvanta::screening
