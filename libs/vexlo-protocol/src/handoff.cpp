#include "vexlo_protocol/handoff.hpp"
#include "quarn_contract/random.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace vexlo_protocol::pair::handoff {

std::string uuid_v4() {
    return quarn_contract::random::uuid_v4();
}

std::string utc_now_ms() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return buf;
}

Handoff Handoff::make(std::string verb, quarn_json::Object body) {
    Handoff h;
    h.verb = std::move(verb);
    h.handoff_id = uuid_v4();
    body["v"] = 1;
    body["handoffId"] = h.handoff_id;
    body["sentAt"] = utc_now_ms();
    h.body = std::move(body);
    return h;
}

Handoff Handoff::track_open(const TrackAsset& asset, const std::filesystem::path& audio,
                            bool reply_wanted) {
    quarn_json::Object a;
    a.emplace("kind", asset.kind);
    a.emplace("ref", asset.ref);
    a.emplace("title", asset.title);
    a.emplace("format", asset.format);
    a.emplace("sizeBytes", asset.size_bytes);
    if (asset.duration_sec && std::isfinite(*asset.duration_sec))
        a.emplace("durationSec", *asset.duration_sec);
    else
        a.emplace("durationSec", nullptr);
    if (asset.sha256)
        a.emplace("sha256", *asset.sha256);
    else
        a.emplace("sha256", nullptr);
    quarn_json::Object body;
    body.emplace("asset", std::move(a));
    body.emplace(
        "source",
        quarn_json::Object{{"type", "path"}, {"path", quarn_storage::utf8::lossy(audio.native())}});
    body.emplace("focus", true);
    Handoff h = make("track.open", std::move(body));
    if (reply_wanted)
        h.body.emplace("reply", quarn_json::Object{{"verb", "analysis.result"},
                                                   {"v", 1},
                                                   {"correlationId", h.handoff_id}});
    return h;
}

std::optional<std::pair<std::string, std::string>> Handoff::wants_reply() const {
    const auto* reply = body.if_contains("reply");
    if (!reply || !reply->is_object()) return std::nullopt;
    const auto* id = reply->get_object().if_contains("correlationId");
    if (!id || !id->is_string()) return std::nullopt;
    const auto* asset = body.if_contains("asset");
    if (!asset || !asset->is_object()) return std::nullopt;
    const auto* ref = asset->get_object().if_contains("ref");
    if (!ref || !ref->is_string()) return std::nullopt;
    return std::pair{std::string(id->get_string()), std::string(ref->get_string())};
}

} // namespace vexlo_protocol::pair::handoff

namespace vexlo_protocol::pair::correlate {

namespace {
constexpr auto kDay = std::chrono::seconds(86400);
bool aged(Clock::time_point now, Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= kDay;
}
} // namespace

void Correlations::record(std::string_view correlation_id, std::string_view asset_ref,
                          std::string_view sibling) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::erase_if(sent_, [&](const auto& entry) { return aged(now, entry.second.sent_at); });
    if (sent_.size() >= cap_ && !sent_.contains(correlation_id)) {
        auto oldest =
            std::min_element(sent_.begin(), sent_.end(), [](const auto& a, const auto& b) {
                return a.second.sent_at < b.second.sent_at;
            });
        sent_.erase(oldest);
    }
    sent_.insert_or_assign(std::string(correlation_id),
                           Sent{std::string(asset_ref), std::string(sibling), now});
}

bool Correlations::matches(std::string_view correlation_id, std::string_view asset_ref,
                           std::string_view sibling) const {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(correlation_id);
    if (it == sent_.end()) return false;
    return it->second.asset_ref == asset_ref && it->second.sibling == sibling &&
           !aged(now_(), it->second.sent_at);
}

std::size_t Correlations::size() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

} // namespace vexlo_protocol::pair::correlate
