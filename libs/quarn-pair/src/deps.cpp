#include "quarn_pair/deps.hpp"
#include "quarn_contract/random.hpp"

#include "quarn_json/ascii.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace quarn_pair::deps {

namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, std::string_view alphabet,
                                                bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=')
            ++pads;
        text.remove_suffix(pads);
    }
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits must be zero, so that each byte string has one text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace

SystemClock::SystemClock() : origin_ns_(steady_ns()) {}

std::int64_t SystemClock::now_unix_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t SystemClock::monotonic_ms() const {
    return (steady_ns() - origin_ns_) / 1'000'000;
}

void OsEntropy::fill(std::span<std::uint8_t> out) const {
    quarn_contract::random::fill(out);
}

std::string random_uuid(const Entropy& entropy) {
    std::array<std::uint8_t, 16> b{};
    entropy.fill(b);
    return quarn_contract::random::uuid_v4_of(b);
}

std::string random_b64url(const Entropy& entropy) {
    std::array<std::uint8_t, 16> b{};
    entropy.fill(b);
    return b64url_encode(b);
}

std::string random_token(const Entropy& entropy) {
    std::array<std::uint8_t, 32> b{};
    entropy.fill(b);
    std::string out;
    for (auto byte : b)
        quarn_json::ascii::append_hex(out, byte);
    return out;
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kUrlAlphabet, false);
}
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
    return decode(text, kUrlAlphabet, false);
}
std::string b64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kStdAlphabet, true);
}
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
    return decode(text, kStdAlphabet, true);
}

// Howard Hinnant's days/civil conversions.
Ymd civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string rfc3339(std::int64_t unix_ms) {
    std::int64_t secs = unix_ms / 1000;
    std::int64_t ms = unix_ms % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const Ymd date = civil_from_days(days);
    if (date.year < 0 || date.year > 9999) return "1970-01-01T00:00:00.000Z";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month,
                       date.day, sod / 3600, sod / 60 % 60, sod % 60, ms);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!quarn_json::ascii::is_digit(t[i])) return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
               mi = digits(14, 2), s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':')
        return std::nullopt;
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t frac_ms = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        int n = 0;
        while (at < t.size() && quarn_json::ascii::is_digit(t[at])) {
            if (n < 3) frac_ms = frac_ms * 10 + (t[at] - '0');
            ++n;
            ++at;
        }
        if (n == 0) return std::nullopt;
        for (int k = n; k < 3; ++k)
            frac_ms *= 10;
    }
    if (at >= t.size()) return std::nullopt;
    std::int64_t offset_min = 0;
    if (t[at] == 'Z' || t[at] == 'z') {
        ++at;
    } else if (t[at] == '+' || t[at] == '-') {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':') return std::nullopt;
        offset_min = (*oh * 60 + *om) * (t[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size()) return std::nullopt;
    const std::int64_t days =
        days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
    const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s - offset_min * 60;
    return secs * 1000 + frac_ms;
}

} // namespace quarn_pair::deps
