#pragma once
// Writing one HTTP/1.1 message head: the start line, the fields in the order given, the empty
// line. The caller's fields are written as it spells them; the fields that frame a body are added
// by `frame`, spelt as the caller's peers have always read them (names compare without regard to
// case, but tests and peers read the bytes).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_http1 {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "OK", "Not Found", ...; empty for a status without a reason phrase here.
std::string_view reason(unsigned status);
// "404 Not Found", or the number alone for a status without a reason phrase.
std::string status_text(unsigned status);

enum class Spelling : std::uint8_t {
    Lower, // "content-length", "connection"
    Title, // "Content-Length", "Connection"
};

// Adds the length of a body of `length` bytes, then "close" when the connection ends after this
// message.
void frame(Fields& fields, std::uint64_t length, bool close, Spelling spelling = Spelling::Lower);

// "<method> <target> HTTP/1.1", the fields, the empty line.
std::string request_head(std::string_view method, std::string_view target, const Fields& fields);
// "HTTP/1.1 <status text>", the fields, the empty line.
std::string response_head(unsigned status, const Fields& fields);

} // namespace quarn_http1
