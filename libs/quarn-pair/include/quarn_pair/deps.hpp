#pragma once
// The pairing service's seams (time and randomness) and the small helpers its operations share:
// digests, constant-time comparison, random identifiers, base64 and RFC 3339 times.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_pair::deps {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock milliseconds since the Unix epoch (UTC).
    virtual std::int64_t now_unix_ms() const = 0;
    // Milliseconds on a clock that never goes backwards.
    virtual std::int64_t monotonic_ms() const = 0;
};

class Entropy {
public:
    virtual ~Entropy() = default;
    virtual void fill(std::span<std::uint8_t> out) const = 0;
};

class SystemClock final : public Clock {
public:
    SystemClock();
    std::int64_t now_unix_ms() const override;
    std::int64_t monotonic_ms() const override;

private:
    std::int64_t origin_ns_;
};

class OsEntropy final : public Entropy {
public:
    void fill(std::span<std::uint8_t> out) const override;
};

std::string random_uuid(const Entropy& entropy);
// 16 random bytes, base64url without padding (22 characters).
std::string random_b64url(const Entropy& entropy);
// 32 random bytes as 64 lower-case hexadecimal characters.
std::string random_token(const Entropy& entropy);

std::string b64url_encode(std::span<const std::uint8_t> bytes);
// Strict: URL-safe alphabet, no padding, unused trailing bits zero.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text);
std::string b64_encode(std::span<const std::uint8_t> bytes);
// Strict: standard alphabet with canonical "=" padding.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.sssZ" in UTC; the epoch for an instant the calendar cannot hold.
std::string rfc3339(std::int64_t unix_ms);
// Unix milliseconds of an RFC 3339 time ("Z" or a numeric offset; any number of fraction
// digits), or none.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Civil date of a day count from 1970-01-01.
struct Ymd {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
Ymd civil_from_days(std::int64_t days) noexcept;
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

} // namespace quarn_pair::deps
