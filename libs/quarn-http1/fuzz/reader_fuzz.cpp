// The HTTP/1.1 reader under libFuzzer. The first byte picks the side and the small caps; the
// rest is fed three ways (whole, one byte at a time, and in pieces the input's own bytes size),
// which must agree on every outcome: the same error, or the same head, body and bytes taken. No
// cap may ever be passed, and no call may take more than it was given. The rest is also made into
// chunks, chunk extensions and trailer fields of a message whose reading is known: its decoded
// body exactly, or the first of the chunk-line, body and trailer caps it passes.
#include "quarn_http1/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// A chunked message made from the input, with what a correct reader must make of it: the
// chunks' bytes as the body, or the first cap the message passes. Each chunk takes a size byte,
// an extension-length byte and that many data bytes (sizes written in hex, upper or lower case,
// with leading zeros); the bytes left are trailer fields.
struct Chunked {
    std::string message;
    std::string body;
    std::optional<Error> error;
};

Chunked chunked_message(Side side, const Limits& limits, std::string_view input) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    Chunked out;
    out.message = side == Side::Request ? "POST /x HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n";
    out.message += "transfer-encoding: chunked\r\n\r\n";
    const auto fail_once = [&](Error e) {
        if (!out.error) out.error = e;
    };
    std::size_t at = 0;
    std::size_t decoded = 0;
    const auto chunk_line = [&](std::size_t size, std::size_t ext, unsigned char style) {
        std::string digits;
        for (std::size_t v = size; v > 0; v >>= 4)
            digits.insert(digits.begin(), ((style & 1) ? kUpper : kLower)[v & 15]);
        if (digits.empty()) digits = "0";
        digits.insert(0, (style >> 1) & 3, '0');
        std::string line = digits;
        if (ext > 0) line += ";e=" + std::string(ext, 'a');
        line += "\r\n";
        if (line.size() > limits.chunk_line) fail_once(Error::ChunkLineTooLong);
        return line;
    };
    while (at + 3 <= input.size() && static_cast<unsigned char>(input[at]) != 0) {
        const std::size_t size =
            std::min<std::size_t>(static_cast<unsigned char>(input[at]), input.size() - at - 3);
        const std::size_t ext = static_cast<unsigned char>(input[at + 1]) % 40;
        const auto style = static_cast<unsigned char>(input[at + 2]);
        at += 3;
        if (size == 0) break;
        out.message += chunk_line(size, ext, style);
        if (decoded + size > limits.body) fail_once(Error::BodyTooLarge);
        decoded += size;
        out.message.append(input.substr(at, size));
        if (!out.error) out.body.append(input.substr(at, size));
        out.message += "\r\n";
        at += size;
    }
    out.message += chunk_line(0, at < input.size() ? input.size() % 5 : 0, 0);
    std::size_t trailer = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(input[at]) % 24,
                                                    input.size() - at - 1);
        const std::string line = "x-t" + std::to_string(i) + ": " + std::string(n, 'v') + "\r\n";
        trailer += line.size();
        if (trailer > limits.trailer) fail_once(Error::TrailerTooLarge);
        out.message += line;
        at += 1 + n;
    }
    trailer += 2;
    if (trailer > limits.trailer) fail_once(Error::TrailerTooLarge);
    out.message += "\r\n";
    if (out.error) out.body.clear();
    return out;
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

    // The same input as the chunks and trailer of a message whose reading is known.
    const auto made = chunked_message(side, limits, input);
    Reader reader(side, limits);
    const std::string_view message = made.message;
    std::size_t at = 0;
    while (at < message.size() && !reader.error() && reader.phase() != Phase::Done) {
        const auto piece = message.substr(
            at, static_cast<std::size_t>(static_cast<unsigned char>(message[at]) % 13 + 1));
        const auto taken = reader.feed(piece);
        check(taken <= piece.size());
        at += taken;
        if (taken == 0) break;
    }
    if (made.error) {
        check(reader.error() == made.error);
    } else {
        check(!reader.error() && reader.phase() == Phase::Done && reader.body() == made.body &&
              at == message.size());
    }
    return 0;
}
