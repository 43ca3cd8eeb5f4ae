// The HTTP/1.1 reader under libFuzzer. The first byte picks the side and the small caps; the
// rest is fed three ways (whole, one byte at a time, and in pieces the input's own bytes size),
// which must agree on every outcome: the same error, or the same head, body and bytes taken. No
// cap may ever be passed, and no call may take more than it was given.
#include "quarn_http1/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quarn_http1;

struct Outcome {
    bool failed = false;
    Error error = Error::CutShort;
    Phase phase = Phase::Head;
    std::size_t taken = 0; // bytes of the input the messages took
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
};

void check(bool ok) {
    if (!ok) std::abort();
}

std::string describe_head(const Head& h) {
    std::string out = h.method + ' ' + h.target + ' ' + std::to_string(h.status) + ' ' +
                      std::to_string(h.minor) + (h.keep_alive() ? " keep" : " close");
    for (const auto& f : h.fields)
        out += '\n' + f.name + ':' + f.value;
    return out;
}

// Feeds `input` in pieces of the sizes `piece` gives, reading messages one after another as a
// keep-alive connection would, and closing at the end.
template <class Piece>
Outcome run(Side side, const Limits& limits, std::string_view input, Piece piece) {
    Outcome out;
    Reader reader(side, limits);
    std::string pending;
    std::size_t at = 0;
    bool closed = false;
    for (int guard = 0; guard < 100000; ++guard) {
        if (pending.empty() && at < input.size()) {
            const std::size_t n = std::min(piece(at), input.size() - at);
            pending.append(input.substr(at, n));
            at += n;
        }
        if (pending.empty()) {
            if (closed) break;
            closed = true;
            if (!reader.close()) {
                out.failed = true;
                out.error = *reader.error();
                break;
            }
            if (reader.phase() == Phase::Done) {
                out.heads.push_back(describe_head(reader.head()));
                out.bodies.push_back(reader.body());
            }
            break;
        }
        const auto before = pending.size();
        const auto taken = reader.feed(pending);
        check(taken <= before);
        check(reader.body().size() <= limits.body);
        check(reader.head().fields.size() <= limits.fields);
        if (reader.error()) {
            out.failed = true;
            out.error = *reader.error();
            break;
        }
        pending.erase(0, taken);
        out.taken += taken;
        if (reader.phase() == Phase::Done) {
            out.heads.push_back(describe_head(reader.head()));
            out.bodies.push_back(reader.body());
            reader.reset();
        }
    }
    out.phase = reader.phase();
    return out;
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.failed != b.failed) return false;
    if (a.failed) return a.error == b.error && a.heads == b.heads && a.bodies == b.bodies;
    return a.taken == b.taken && a.heads == b.heads && a.bodies == b.bodies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t pick = data[0];
    const Side side = (pick & 1) ? Side::Response : Side::Request;
    Limits limits;
    limits.head = (pick & 2) ? 256 : 4096;
    limits.fields = (pick & 4) ? 4 : 64;
    limits.chunk_line = (pick & 8) ? 16 : 1024;
    limits.trailer = (pick & 16) ? 32 : 1024;
    limits.body = (pick & 32) ? 64 : 65536;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto whole = run(side, limits, input, [&](std::size_t) { return input.size(); });
    const auto bytes = run(side, limits, input, [](std::size_t) { return std::size_t{1}; });
    const auto pieces = run(side, limits, input, [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(input[at]) % 7 + 1);
    });
    check(same(whole, bytes));
    check(same(whole, pieces));
    return 0;
}
