// Where a file of appended frames ends: the one rule of every reader of the
// backup file and of the factor store, and of the store's resume.
//
// A writer appends a frame (a chunk: a head and its bytes) at the end of the
// file and only then counts it in the header. So the last frame can be cut
// short while it is written, or by a run killed in the middle of it; such a
// torn tail is "not yet written" and the frames before it are what the file
// holds. A frame that is cut short while bytes after it still walk as whole
// frames, or a frame whose bytes are all there but do not form one, is
// damage: the file is not cut there, the reader reports the offset.
#pragma once

#include <cstdint>
#include <optional>

namespace korvanta::torn_tail {

// What a file holds at one offset.
struct Probe {
    enum Kind {
        Whole,  // a whole frame of `length` bytes
        Cut,    // a frame whose head or bytes run past the end of the file
        Bad,    // bytes that are all there but are not a frame
        Tail,   // the known remains of an unfinished write: the frames end here
    } kind;
    uint64_t length = 0;  // Whole: the frame's bytes, head included
};

struct Outcome {
    enum State {
        Complete,  // every frame is whole (up to the limit, or to the end)
        Torn,      // a torn tail at `offset`: the frames before it are what the file holds
        Damaged,   // the frame at `offset` is damage
    } state = Complete;
    uint64_t offset = 0;  // where the whole frames end
    uint64_t frames = 0;  // the whole frames visited
    Probe::Kind at = Probe::Whole;  // Torn / Damaged: what stands at `offset`
};

// Walks the frames from `start` up to `end` (the file's length, or where an
// area that is no frame begins), at most `limit` of them. probe(offset) says
// what stands at an offset before `end`; visit(offset, length) sees each
// whole frame in order. `counted` is how many frames the file's header
// counts: only counted frames can follow a cut one. A cut frame is damage
// when a run of whole frames starts at one of the offsets where the next
// frame would begin had its head been damaged (resync(cut, after) gives the
// first such offset past `after`, or UINT64_MAX) and either reaches `end` or
// makes up every counted frame after the cut one. strict(offset) is the
// stricter test each frame of that run passes (nullopt, or its length).
template <class ProbeFn, class ResyncFn, class StrictFn, class Visit>
Outcome walk(uint64_t start, uint64_t end, uint64_t limit, uint64_t counted, ProbeFn&& probe, ResyncFn&& resync,
             StrictFn&& strict, Visit&& visit) {
    Outcome out;
    uint64_t p = start;
    while (out.frames < limit) {
        if (p >= end) {
            // Frames the header counts but the file does not hold yet.
            if (limit != UINT64_MAX) {
                out.state = Outcome::Torn;
                out.at = Probe::Cut;
            }
            break;
        }
        const Probe f = probe(p);
        if (f.kind == Probe::Whole) {
            visit(p, f.length);
            p += f.length;
            ++out.frames;
            continue;
        }
        out.at = f.kind;
        out.state = f.kind == Probe::Bad ? Outcome::Damaged : Outcome::Torn;
        if (f.kind == Probe::Cut && counted > out.frames + 1) {
            const uint64_t after = counted - out.frames - 1;
            for (uint64_t q = resync(p, p); q < end && out.state == Outcome::Torn; q = resync(p, q)) {
                uint64_t run = 0, r = q;
                while (run < after && r < end) {
                    const std::optional<uint64_t> length = strict(r);
                    if (!length) break;
                    r += *length;
                    ++run;
                }
                if (run > 0 && (run == after || r == end)) out.state = Outcome::Damaged;
            }
        }
        break;
    }
    out.offset = p;
    return out;
}

}  // namespace korvanta::torn_tail
