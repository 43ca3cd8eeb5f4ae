#include "quarn_storage/http/chunked.hpp"

#include "quarn_json/ascii.hpp"

#include <algorithm>
#include <limits>

namespace quarn_storage::http::chunked {

Decoder::Status Decoder::take_size_line() {
    std::string_view line(line_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && quarn_json::ascii::is_hex_digit(line[digits]); ++digits) {
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return Status::Malformed;
        size = (size << 4) | static_cast<std::uint64_t>(quarn_json::ascii::hex_value(line[digits]));
    }
    if (digits == 0) return Status::Malformed;
    // What follows the size is white space and extensions, which carry nothing the Core uses.
    const std::string_view rest = line.substr(digits);
    const auto first = rest.find_first_not_of(" \t");
    if (first != std::string_view::npos && rest[first] != ';') return Status::Malformed;
    line_.clear();
    remaining_ = size;
    state_ = size == 0 ? State::Trailers : State::Data;
    return Status::More;
}

Decoder::Status Decoder::feed(std::string_view coded, std::string& body) {
    while (status_ == Status::More && !coded.empty()) {
        switch (state_) {
        case State::Size:
        case State::Trailers: {
            const auto lf = coded.find('\n');
            const std::string_view part = coded.substr(0, lf);
            const std::size_t bound = state_ == State::Size ? kMaxChunkLine : kMaxTrailers;
            const std::size_t held = state_ == State::Size ? line_.size() : trailer_bytes_;
            if (part.size() > bound - std::min(bound, held)) {
                status_ = Status::TooLarge;
                break;
            }
            if (state_ == State::Trailers)
                trailer_bytes_ += part.size() + (lf == coded.npos ? 0 : 1);
            line_.append(part);
            if (lf == std::string_view::npos) {
                coded = {};
                break;
            }
            coded.remove_prefix(lf + 1);
            if (state_ == State::Size) {
                status_ = take_size_line();
            } else {
                // Trailer fields are not headers: only the empty line that ends them matters.
                if (line_.empty() || line_ == "\r") status_ = Status::Done;
                line_.clear();
            }
            break;
        }
        case State::Data: {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, coded.size()));
            body.append(coded.substr(0, n));
            coded.remove_prefix(n);
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::DataEnd;
            break;
        }
        case State::DataEnd: {
            const char c = coded.front();
            coded.remove_prefix(1);
            if (c == '\r' && !saw_cr_) {
                saw_cr_ = true;
            } else if (c == '\n') {
                saw_cr_ = false;
                state_ = State::Size;
            } else {
                status_ = Status::Malformed;
            }
            break;
        }
        }
    }
    return status_;
}

} // namespace quarn_storage::http::chunked
