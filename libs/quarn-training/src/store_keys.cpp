#include "quarn_training/store_keys.hpp"

#include "quarn_storage/ordered.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace quarn_training::store_keys {

namespace {

using quarn_json::Value;

constexpr double kMaxSafeInteger = 9007199254740991.0;

bool is_number(const Value* v) {
    return v != nullptr && quarn_json::is_number(*v);
}
bool is_string(const Value* v) {
    return v != nullptr && v->is_string();
}

bool is_safe_whole_number(const Value* v) {
    if (v == nullptr) return false;
    const auto d = quarn_json::number_as_double(*v);
    if (!d) return false;
    // integers beyond 2^53 round to a double above the limit, so they fail here too
    return std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) <= kMaxSafeInteger;
}

template <class E> bool is_tag(const Value* v) {
    if (!is_string(v)) return false;
    const auto& tags = quarn_json::EnumTags<E>::tags;
    return std::find(tags.begin(), tags.end(), std::string_view(v->get_string())) != tags.end();
}

bool consent_agrees_with_visibility(const quarn_json::Object& entry,
                                    const quarn_json::Object& consent) {
    const Value* acknowledged = consent.if_contains("publicUploadAcknowledgedAt");
    const Value* visibility = entry.if_contains("visibility");
    if (visibility == nullptr) return is_number(acknowledged);
    if (!visibility->is_string()) return false;
    if (visibility->get_string() == "private")
        return acknowledged != nullptr && (acknowledged->is_null() || is_number(acknowledged));
    if (visibility->get_string() == "community") return is_number(acknowledged);
    return false;
}

} // namespace

bool ClaimToken::matches(std::string_view candidate) const noexcept {
    // every byte of the stored token is visited whatever the candidate holds
    unsigned diff = token_.size() == candidate.size() ? 0u : 1u;
    for (std::size_t i = 0; i < token_.size(); ++i) {
        const unsigned char other =
            i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0u;
        diff |= static_cast<unsigned char>(token_[i]) ^ other;
    }
    return diff == 0;
}

void PrintTo(const ClaimToken& token, std::ostream* out) {
    *out << (token.empty() ? "ClaimToken(empty)" : "ClaimToken(redacted)");
}

RecordedVram RecordedVram::reported(std::optional<double> mb) {
    if (!mb || !std::isfinite(*mb)) return RecordedVram{State::None, 0};
    return RecordedVram{State::Reading, *mb};
}

bool entry_passes_check(const quarn_json::Value& entry) {
    if (!entry.is_object()) return false;
    const auto& o = entry.get_object();
    if (!is_safe_whole_number(o.if_contains("version"))) return false;
    const Value* consent = o.if_contains("consent");
    if (consent == nullptr || !consent->is_object()) return false;
    for (std::string_view key :
         {"id", "name", "trainingId", "claimToken", "folderPath", "scratchDir"}) {
        if (!is_string(o.if_contains(key))) return false;
    }
    const Value* categories = o.if_contains("categories");
    if (categories == nullptr || !categories->is_array()) return false;
    for (const Value& c : categories->get_array()) {
        if (!is_tag<quarn_contract::training::TrainingCategory>(&c)) return false;
    }
    if (!is_tag<quarn_contract::training::TrainingJobStatus>(o.if_contains("status"))) return false;
    const Value* stages = o.if_contains("stages");
    if (stages == nullptr || !stages->is_array()) return false;
    for (const Value& s : stages->get_array()) {
        if (!s.is_object()) return false;
        const auto& stage = s.get_object();
        if (!is_string(stage.if_contains("name"))) return false;
        if (!is_tag<quarn_contract::training::TrainingStageStatus>(stage.if_contains("status")))
            return false;
        if (!is_number(stage.if_contains("percent"))) return false;
    }
    const Value* artifacts = o.if_contains("artifacts");
    if (artifacts == nullptr || !artifacts->is_array()) return false;
    if (!consent_agrees_with_visibility(o, consent->get_object())) return false;
    return is_number(consent->get_object().if_contains("rightsAttestedAt")) &&
           is_number(o.if_contains("createdAt")) && is_number(o.if_contains("updatedAt"));
}

void overlay(quarn_json::Object& entry, const TrainingJobRecord& record) {
    const Value fresh = quarn_json::to_value(record);
    quarn_storage::ordered::merge_into(entry, fresh.get_object(),
                                       quarn_json::RecordCodec<TrainingJobRecord>::keys);
}

void overlay(quarn_json::Object& target, const quarn_json::Object& source) {
    for (const auto& kv : source) {
        if (auto* existing = target.if_contains(kv.key()))
            *existing = kv.value();
        else
            target.emplace(kv.key(), kv.value());
    }
}

error::TrainingResult<quarn_json::Object> TrainingJobRecord::modelled() const {
    Value fresh = quarn_json::to_value(*this);
    if (!fresh.is_object())
        return std::unexpected(error::TrainingError::msg("a training job serializes to an object"));
    return std::move(fresh.get_object());
}

error::TrainingResult<void> TrainingJobRecord::sync_keys() {
    auto fresh = modelled();
    if (!fresh) return std::unexpected(fresh.error());
    overlay(keys, *fresh);
    return {};
}

error::TrainingResult<quarn_json::Object> TrainingJobRecord::written() const {
    auto fresh = modelled();
    if (!fresh) return std::unexpected(fresh.error());
    quarn_json::Object entry = keys;
    quarn_storage::ordered::merge_into(entry, *fresh,
                                       quarn_json::RecordCodec<TrainingJobRecord>::keys);
    return entry;
}

} // namespace quarn_training::store_keys

namespace quarn_json {

Result<quarn_training::store_keys::StoredClaimToken>
Codec<quarn_training::store_keys::StoredClaimToken>::read(In& in) {
    // a wrong type describes the value found, which is then not a token text
    auto s = Codec<std::string>::read(in);
    if (!s) return std::unexpected(s.error());
    return quarn_training::store_keys::StoredClaimToken{
        quarn_training::store_keys::ClaimToken(std::move(*s))};
}

Result<quarn_training::store_keys::RecordedVram>
Codec<quarn_training::store_keys::RecordedVram>::read(In& in) {
    using quarn_training::store_keys::RecordedVram;
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == Kind::Null) {
        if (auto s = in.scalar(); !s) return std::unexpected(s.error());
        return RecordedVram{RecordedVram::State::None, 0};
    }
    auto d = Codec<Finite>::read(in);
    if (!d) return std::unexpected(d.error());
    return RecordedVram{RecordedVram::State::Reading, d->value()};
}

Value Codec<quarn_training::store_keys::RecordedVram>::write(
    const quarn_training::store_keys::RecordedVram& v) {
    if (v.state != quarn_training::store_keys::RecordedVram::State::Reading) return Value(nullptr);
    return json_number(v.mb);
}

} // namespace quarn_json
