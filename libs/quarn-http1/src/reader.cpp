#include "quarn_http1/reader.hpp"

#include "quarn_json/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quarn_http1 {

namespace {

using quarn_json::ascii::iequals;
using quarn_json::ascii::is_token_char;

// 1xx answers a client passes over before the final one; more than this is a peer stalling.
constexpr unsigned kMaxInterim = 8;

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// A field value's byte: tab, visible ASCII, space, or any byte above 0x7F (obs-text).
bool value_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool all_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// The line without its CRLF, or none when it does not end so.
std::optional<std::string_view> without_crlf(std::string_view line) {
    if (line.size() < 2 || line[line.size() - 2] != '\r' || line.back() != '\n')
        return std::nullopt;
    return line.substr(0, line.size() - 2);
}

// "HTTP/1.0" or "HTTP/1.1": the minor version.
std::optional<unsigned> version(std::string_view text) {
    if (text.size() != 8 || !text.starts_with("HTTP/1.")) return std::nullopt;
    if (text[7] != '0' && text[7] != '1') return std::nullopt;
    return static_cast<unsigned>(text[7] - '0');
}

} // namespace

std::optional<std::uint64_t> parse_length(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : value) {
        if (!quarn_json::ascii::is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        const int d = quarn_json::ascii::hex_value(c);
        if (d < 0) return std::nullopt;
        if (n > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        n = (n << 4) | static_cast<std::uint64_t>(d);
    }
    return n;
}

std::string_view describe(Error e) {
    switch (e) {
    case Error::HeadTooLarge:
        return "the head is too large";
    case Error::TooManyFields:
        return "the head has too many fields";
    case Error::BadStartLine:
        return "malformed start line";
    case Error::BadField:
        return "malformed header field";
    case Error::BadLength:
        return "malformed content-length";
    case Error::RepeatedLength:
        return "content-length given more than once";
    case Error::RepeatedAuthorization:
        return "authorization given more than once";
    case Error::UnsupportedCoding:
        return "unsupported transfer-encoding";
    case Error::LengthAndChunked:
        return "both content-length and chunked";
    case Error::BadChunk:
        return "malformed chunked body";
    case Error::ChunkLineTooLong:
        return "chunk line too long";
    case Error::TrailerTooLarge:
        return "trailer too large";
    case Error::BodyTooLarge:
        return "body too large";
    case Error::CutShort:
        return "message cut short";
    }
    return "malformed message";
}

std::optional<unsigned> refusal_status(Error e) {
    if (e == Error::CutShort) return std::nullopt;
    if (e == Error::UnsupportedCoding) return 501;
    return e == Error::BodyTooLarge ? 413u : 400u;
}

const std::string* Head::first(std::string_view lower_name) const {
    for (const auto& f : fields)
        if (f.name == lower_name) return &f.value;
    return nullptr;
}

std::size_t Head::count(std::string_view lower_name) const {
    return static_cast<std::size_t>(std::count_if(
        fields.begin(), fields.end(), [&](const Field& f) { return f.name == lower_name; }));
}

bool Head::keep_alive() const {
    bool close = false, keep = false;
    for (const auto& f : fields) {
        if (f.name != "connection") continue;
        std::string_view rest = f.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto token = trim_blanks(rest.substr(0, comma));
            close = close || iequals(token, "close");
            keep = keep || iequals(token, "keep-alive");
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return minor >= 1 ? !close : keep && !close;
}

Reader::Reader(Side side, Limits limits) : side_(side), limits_(limits) {}

void Reader::reset() {
    state_ = State::StartLine;
    phase_ = Phase::Head;
    started_ = false;
    head_ = Head{};
    body_.clear();
    line_.clear();
    head_used_ = 0;
    trailer_used_ = 0;
    left_ = 0;
    length_.reset();
    chunked_ = false;
    interim_ = 0;
}

bool Reader::fail(Error e) {
    state_ = State::Failed;
    error_ = e;
    line_.clear();
    return false;
}

std::optional<Error> Reader::error() const noexcept {
    if (state_ == State::Failed) return error_;
    return std::nullopt;
}

std::size_t Reader::feed(std::string_view bytes) {
    if (state_ == State::Failed) return 0;
    return step(bytes);
}

bool Reader::close() {
    if (state_ == State::Failed) return false;
    if (state_ == State::CloseBody) {
        state_ = State::Done;
        phase_ = Phase::Done;
    }
    if (state_ == State::Done) return true;
    return fail(Error::CutShort);
}

Reader::Line Reader::collect(std::string_view bytes, std::size_t& used, std::size_t room,
                             Error too_long, Error malformed) {
    const std::string_view rest = bytes.substr(used);
    const void* lf = std::memchr(rest.data(), '\n', rest.size());
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1 : rest.size();
    // A CR is only ever the first half of a line's end: one followed by anything but LF is
    // refused as soon as that byte is here, not when some later LF ends the line. Only the bytes
    // within the room are looked at, before the room is judged, so a line fails the same way
    // whether it comes whole or a byte at a time.
    const std::size_t held = line_.size();
    const std::size_t within = std::min(held + take, room);
    const std::string_view fresh = rest.substr(0, within > held ? within - held : 0);
    bool lone_cr = held > 0 && !fresh.empty() && line_.back() == '\r' && fresh.front() != '\n';
    for (std::size_t cr = fresh.find('\r');
         !lone_cr && cr != std::string_view::npos && cr + 1 < fresh.size();
         cr = fresh.find('\r', cr + 1))
        lone_cr = fresh[cr + 1] != '\n';
    if (lone_cr) {
        fail(malformed);
        return Line::Failed;
    }
    if (held + take > room) {
        fail(too_long);
        return Line::Failed;
    }
    line_.append(rest.data(), take);
    used += take;
    return lf ? Line::Whole : Line::Partial;
}

std::size_t Reader::step(std::string_view bytes) {
    std::size_t used = 0;
    while (state_ != State::Failed && state_ != State::Done && used < bytes.size()) {
        switch (state_) {
        case State::StartLine:
        case State::Fields: {
            started_ = true;
            const auto got = collect(
                bytes, used, limits_.head - std::min(head_used_, limits_.head), Error::HeadTooLarge,
                state_ == State::StartLine ? Error::BadStartLine : Error::BadField);
            if (got != Line::Whole) return used;
            head_used_ += line_.size();
            const std::string line = std::move(line_);
            line_.clear();
            if (!head_line(line)) return used;
            // The caller judges the head before any of the body is taken.
            if (phase_ != Phase::Head) return used;
            break;
        }
        case State::LengthBody: {
            if (length_ && *length_ > limits_.body) {
                fail(Error::BodyTooLarge);
                return used;
            }
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
            if (!append_body(bytes.substr(used, take))) return used;
            used += take;
            left_ -= take;
            if (left_ == 0) {
                state_ = State::Done;
                phase_ = Phase::Done;
            }
            break;
        }
        case State::CloseBody:
            if (!append_body(bytes.substr(used))) return used;
            used = bytes.size();
            break;
        case State::ChunkLine: {
            if (collect(bytes, used, limits_.chunk_line, Error::ChunkLineTooLong,
                        Error::BadChunk) != Line::Whole)
                return used;
            const std::string line = std::move(line_);
            line_.clear();
            const auto text = without_crlf(line);
            if (!text) {
                fail(Error::BadChunk);
                return used;
            }
            if (!chunk_line(*text)) return used;
            break;
        }
        case State::ChunkData: {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
            if (!append_body(bytes.substr(used, take))) return used;
            used += take;
            left_ -= take;
            if (left_ == 0) {
                state_ = State::ChunkEnd;
                left_ = 2; // the CRLF after the data
            }
            break;
        }
        case State::ChunkEnd:
            if (bytes[used] != (left_ == 2 ? '\r' : '\n')) {
                fail(Error::BadChunk);
                return used;
            }
            ++used;
            if (--left_ == 0) state_ = State::ChunkLine;
            break;
        case State::Trailer: {
            if (collect(bytes, used, limits_.trailer - trailer_used_, Error::TrailerTooLarge,
                        Error::BadChunk) != Line::Whole)
                return used;
            trailer_used_ += line_.size();
            const std::string line = std::move(line_);
            line_.clear();
            if (!trailer_line(line)) return used;
            break;
        }
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return used;
}

bool Reader::head_line(std::string_view line) {
    const auto text = without_crlf(line);
    if (state_ == State::StartLine) {
        if (!text) return fail(Error::BadStartLine);
        // A request may be preceded by empty lines (left over from the last one).
        if (text->empty() && side_ == Side::Request) return true;
        return start_line(*text);
    }
    if (!text) return fail(Error::BadField);
    if (text->empty()) return end_of_head();
    return field_line(*text);
}

bool Reader::trailer_line(std::string_view line) {
    const auto text = without_crlf(line);
    if (!text) return fail(Error::BadChunk);
    // Trailer fields are read past, not kept: nothing here uses them.
    if (text->empty()) {
        state_ = State::Done;
        phase_ = Phase::Done;
        return true;
    }
    const auto colon = text->find(':');
    if (colon == std::string_view::npos || !all_token(text->substr(0, colon)) ||
        !std::all_of(text->begin() + static_cast<std::ptrdiff_t>(colon) + 1, text->end(),
                     value_byte))
        return fail(Error::BadChunk);
    return true;
}

bool Reader::start_line(std::string_view line) {
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return fail(Error::BadStartLine);
    if (side_ == Side::Request) {
        const auto sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) return fail(Error::BadStartLine);
        const auto method = line.substr(0, sp1);
        const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto v = version(line.substr(sp2 + 1));
        if (!all_token(method) || target.empty() || !v) return fail(Error::BadStartLine);
        for (const char c : target)
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                return fail(Error::BadStartLine);
        head_.method.assign(method);
        head_.target.assign(target);
        head_.minor = *v;
    } else {
        // "HTTP/1.1 200 OK"; the reason may be empty and its space left out.
        const auto v = version(line.substr(0, sp1));
        const auto rest = line.substr(sp1 + 1);
        if (!v || rest.size() < 3 || (rest.size() > 3 && rest[3] != ' '))
            return fail(Error::BadStartLine);
        unsigned status = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!quarn_json::ascii::is_digit(rest[i])) return fail(Error::BadStartLine);
            status = status * 10 + static_cast<unsigned>(rest[i] - '0');
        }
        if (status < 100) return fail(Error::BadStartLine);
        for (const char c : rest.substr(std::min<std::size_t>(rest.size(), 4)))
            if (!value_byte(c)) return fail(Error::BadStartLine);
        head_.status = status;
        head_.minor = *v;
    }
    state_ = State::Fields;
    return true;
}

bool Reader::field_line(std::string_view line) {
    // A line that begins with white space would fold onto the last field: refused, as RFC 9112
    // allows, so that no two readers can disagree on where a value ends.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !all_token(line.substr(0, colon)))
        return fail(Error::BadField);
    const auto value = trim_blanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), value_byte)) return fail(Error::BadField);
    if (head_.fields.size() >= limits_.fields) return fail(Error::TooManyFields);
    head_.fields.push_back(
        Field{quarn_json::ascii::lowercase(line.substr(0, colon)), std::string(value)});
    return true;
}

bool Reader::end_of_head() {
    const auto codings = head_.count("transfer-encoding");
    if (codings > 1) return fail(Error::UnsupportedCoding);
    if (codings == 1) {
        if (!iequals(*head_.first("transfer-encoding"), "chunked"))
            return fail(Error::UnsupportedCoding);
        // HTTP/1.0 has no transfer codings: a request that names one is framed as no peer of
        // that version would read it, and the connection could not be kept after it.
        if (side_ == Side::Request && head_.minor == 0) return fail(Error::UnsupportedCoding);
        chunked_ = true;
    }
    const auto lengths = head_.count("content-length");
    if (lengths > 1) return fail(Error::RepeatedLength);
    if (lengths == 1) {
        length_ = parse_length(*head_.first("content-length"));
        if (!length_) return fail(Error::BadLength);
    }
    if (chunked_ && length_) return fail(Error::LengthAndChunked);
    if (side_ == Side::Request && head_.count("authorization") > 1)
        return fail(Error::RepeatedAuthorization);
    if (side_ == Side::Response) {
        const unsigned s = head_.status;
        if (s < 200 && s != 101) {
            // An interim answer (100 Continue): the final one follows.
            if (++interim_ > kMaxInterim) return fail(Error::BadStartLine);
            const unsigned interim = interim_;
            reset();
            interim_ = interim;
            started_ = true;
            return true;
        }
        if (s < 200 || s == 204 || s == 304) {
            state_ = State::Done;
            phase_ = Phase::Done;
            return true;
        }
    }
    if (chunked_) {
        state_ = State::ChunkLine;
        phase_ = Phase::Body;
    } else if (length_) {
        left_ = *length_;
        state_ = *length_ == 0 ? State::Done : State::LengthBody;
        phase_ = *length_ == 0 ? Phase::Done : Phase::Body;
    } else if (side_ == Side::Response) {
        state_ = State::CloseBody;
        phase_ = Phase::Body;
    } else {
        state_ = State::Done;
        phase_ = Phase::Done;
    }
    return true;
}

bool Reader::chunk_line(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && quarn_json::ascii::is_hex_digit(line[digits]))
        ++digits;
    const auto size = parse_chunk_size(line.substr(0, digits));
    if (!size) return fail(Error::BadChunk);
    // Extensions (";name=value") are read past: nothing here uses them.
    const auto ext = trim_blanks(line.substr(digits));
    if (!ext.empty() && (ext.front() != ';' || !std::all_of(ext.begin(), ext.end(), value_byte)))
        return fail(Error::BadChunk);
    if (*size == 0) {
        state_ = State::Trailer;
        return true;
    }
    if (*size > limits_.body - std::min(body_.size(), limits_.body))
        return fail(Error::BodyTooLarge);
    left_ = *size;
    state_ = State::ChunkData;
    return true;
}

bool Reader::append_body(std::string_view bytes) {
    if (bytes.size() > limits_.body - std::min(body_.size(), limits_.body))
        return fail(Error::BodyTooLarge);
    body_.append(bytes);
    return true;
}

} // namespace quarn_http1
