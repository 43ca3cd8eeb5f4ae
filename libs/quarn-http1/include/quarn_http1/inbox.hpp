#pragma once
// Bytes received on a connection that no reader has taken yet (the rest of a read that went past
// a head, a pipelined next request), for a server or client whatever its transport: the blocking
// socket driver keeps one, and so does the LAN listener's coroutine over its TLS stream.
#include "quarn_http1/reader.hpp"

#include <string>
#include <string_view>

namespace quarn_http1 {

// Whether the reader has got as far as `phase`.
bool reached(const Reader& reader, Phase phase) noexcept;

class Inbox {
public:
    void append(std::string_view bytes) { received_.append(bytes); }
    bool empty() const noexcept { return received_.empty(); }

    // Feeds the reader from the bytes here until it reaches `phase` or they run out; nothing is
    // fed twice. True when it reached `phase`; false when it needs more bytes, or when the bytes
    // broke a rule (then `reader.error()` says which).
    bool feed(Reader& reader, Phase phase);

private:
    std::string received_;
};

} // namespace quarn_http1
