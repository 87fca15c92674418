// An owned zstd decompression context.
#pragma once

#include <new>

#include <zstd.h>

namespace korvanta::zstd {

class DecompressionContext {
public:
    // std::bad_alloc when zstd cannot make one.
    DecompressionContext() : ctx_(ZSTD_createDCtx()) {
        if (!ctx_) throw std::bad_alloc();
    }
    DecompressionContext(const DecompressionContext&) = delete;
    DecompressionContext& operator=(const DecompressionContext&) = delete;
    ~DecompressionContext() { ZSTD_freeDCtx(ctx_); }
    ZSTD_DCtx* get() const { return ctx_; }

private:
    ZSTD_DCtx* ctx_;
};

}  // namespace korvanta::zstd
