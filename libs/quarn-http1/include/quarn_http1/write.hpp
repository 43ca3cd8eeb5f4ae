#pragma once
// Writing one HTTP/1.1 message head: the start line, the fields in the order given, the empty
// line. The caller's fields are written as it spells them; the fields that frame a body are added
// by `frame` or the framing fields below, spelt as the caller's peers have always read them
// (names compare without regard to case, but tests and peers read the bytes).
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_http1 {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A field that points at its name and value, for heads whose fields are not held as `Fields`.
struct FieldView {
    std::string_view name;
    std::string_view value;
};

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

// The length field of a body of `length` bytes; its value lives in the object. This and the
// connection fields below are inline: a server builds them for every reply.
class LengthField {
public:
    explicit LengthField(std::uint64_t length)
        : size_(static_cast<std::uint8_t>(
              std::to_chars(digits_.data(), digits_.data() + digits_.size(), length).ptr -
              digits_.data())) {}
    FieldView view(Spelling spelling = Spelling::Title) const {
        return {spelling == Spelling::Title ? "Content-Length" : "content-length",
                std::string_view(digits_.data(), size_)};
    }

private:
    std::array<char, 20> digits_;
    std::uint8_t size_;
};

// "Connection: close".
inline FieldView close_field(Spelling spelling = Spelling::Title) {
    return {spelling == Spelling::Title ? "Connection" : "connection", "close"};
}

enum class Version : std::uint8_t { Http10, Http11 };

// What a response on a connection of `version` says when the connection ends after it
// (`keep_alive` false) or stays: only what differs from the version's own default, so
// "Connection: close" on HTTP/1.1, "Connection: keep-alive" on HTTP/1.0, and nothing otherwise.
inline std::optional<FieldView> connection_field(Version version, bool keep_alive,
                                                 Spelling spelling = Spelling::Title) {
    const std::string_view name = spelling == Spelling::Title ? "Connection" : "connection";
    if (version == Version::Http10 && keep_alive) return FieldView{name, "keep-alive"};
    if (version == Version::Http11 && !keep_alive) return FieldView{name, "close"};
    return std::nullopt;
}

// A status line's code and reason phrase; the reason is `reason(code)` unless a caller answers
// for a serializer of its own, whose phrases its other replies carry.
struct Status {
    unsigned code;
    std::string_view reason;
};

namespace detail {

inline std::string_view name_of(const std::pair<std::string, std::string>& field) {
    return field.first;
}
inline std::string_view value_of(const std::pair<std::string, std::string>& field) {
    return field.second;
}
inline std::string_view name_of(const FieldView& field) {
    return field.name;
}
inline std::string_view value_of(const FieldView& field) {
    return field.value;
}

template <class Range> std::size_t fields_size(const Range& fields) {
    std::size_t size = 0;
    for (const auto& field : fields)
        size += name_of(field).size() + 2 + value_of(field).size() + 2;
    return size;
}

inline char* put(char* out, std::string_view piece) {
    // An empty piece may have no data at all, which memcpy must not be given.
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    return out + piece.size();
}

template <class Range> char* put_fields(char* out, const Range& fields) {
    for (const auto& field : fields) {
        out = put(out, name_of(field));
        out = put(out, ": ");
        out = put(out, value_of(field));
        out = put(out, "\r\n");
    }
    return out;
}

template <class Range>
void write_head(std::string& out, Version version, Status status, const Range& fields,
                std::span<const FieldView> after) {
    // "HTTP/1.1 200 ": a line of fixed size for a three-digit code, which the compiler copies in
    // place; the space is there even when the reason is empty, as the status line's grammar asks.
    char line[] = "HTTP/1.1 200 ";
    if (version == Version::Http10) line[7] = '0';
    line[9] = static_cast<char>('0' + status.code / 100 % 10);
    line[10] = static_cast<char>('0' + status.code / 10 % 10);
    line[11] = static_cast<char>('0' + status.code % 10);
    const std::size_t size =
        sizeof line - 1 + status.reason.size() + 2 + fields_size(fields) + fields_size(after) + 2;
    out.resize(size);
    char* at = out.data();
    std::memcpy(at, line, sizeof line - 1);
    at += sizeof line - 1;
    at = put(at, status.reason);
    at = put(at, "\r\n");
    at = put_fields(at, fields);
    at = put_fields(at, after);
    put(at, "\r\n");
    // A code of another size (none a peer should see) is written whole, off the fast path.
    if (status.code < 100 || status.code > 999) [[unlikely]]
        out.replace(9, 3, std::to_string(status.code));
}

} // namespace detail

// Writes "HTTP/1.x <code> <reason>", `fields`, then `after`, each in its order, then the empty
// line, into `out` in place of what it held. The size is measured first and the bytes copied
// into place once, so a buffer kept from the last head is used again without growing. Inline:
// it is the hot path of a server's every reply, where the fields' count and spelling fold in.
inline void write_response_head(std::string& out, Version version, Status status,
                                const Fields& fields, std::span<const FieldView> after = {}) {
    detail::write_head(out, version, status, fields, after);
}
inline void write_response_head(std::string& out, Version version, Status status,
                                std::span<const FieldView> fields,
                                std::span<const FieldView> after = {}) {
    detail::write_head(out, version, status, fields, after);
}

// "<method> <target> HTTP/1.1", the fields, the empty line.
std::string request_head(std::string_view method, std::string_view target, const Fields& fields);
// "HTTP/1.1 <code> <reason>", the fields, the empty line.
std::string response_head(unsigned status, const Fields& fields);

} // namespace quarn_http1
