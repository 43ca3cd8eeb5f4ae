#pragma once
// One outbound verb call (a hand-off), the "track.open" body with its reply wish, and the table of
// hand-offs awaiting an "analysis.result", so that an incoming answer can be told apart from one
// nobody asked for. The table has a cap and drops entries a day old.
#include "quarn_json/value.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexlo_protocol::pair::handoff {

// 16 random bytes with the version 4 and variant bits set, as 36 lower-case characters.
std::string uuid_v4();
// The current UTC time, RFC 3339 with three fraction digits and "Z".
std::string utc_now_ms();

struct TrackAsset {
    std::string kind;
    std::string ref;
    std::string title;
    std::string format;
    std::uint64_t size_bytes = 0;
    std::optional<double> duration_sec;
    std::optional<std::string> sha256;
};

struct Handoff {
    std::string verb;
    std::string handoff_id;
    quarn_json::Object body;

    // A fresh id, then "v" 1, "handoffId" and "sentAt" set (members already there keep their
    // place and take the new value).
    static Handoff make(std::string verb, quarn_json::Object body);
    static Handoff track_open(const TrackAsset& asset, const std::filesystem::path& audio,
                              bool reply_wanted);
    // The correlation id and asset reference when the body asks for a reply.
    std::optional<std::pair<std::string, std::string>> wants_reply() const;
};

} // namespace vexlo_protocol::pair::handoff

namespace vexlo_protocol::pair::correlate {

using Clock = std::chrono::steady_clock;

struct Sent {
    std::string asset_ref;
    std::string sibling;
    Clock::time_point sent_at;
};

class Correlations {
public:
    explicit Correlations(std::function<Clock::time_point()> now = Clock::now,
                          std::size_t cap = 4096)
        : now_(std::move(now)), cap_(cap) {}

    void record(std::string_view correlation_id, std::string_view asset_ref,
                std::string_view sibling);
    bool matches(std::string_view correlation_id, std::string_view asset_ref,
                 std::string_view sibling) const;
    std::size_t size() const;

private:
    std::function<Clock::time_point()> now_;
    std::size_t cap_;
    mutable std::mutex mutex_;
    std::map<std::string, Sent, std::less<>> sent_;
};

} // namespace vexlo_protocol::pair::correlate
