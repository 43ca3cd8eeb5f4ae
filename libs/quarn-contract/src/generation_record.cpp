#include "quarn_contract/generation_record.hpp"

#include <algorithm>

namespace quarn_contract::generation_record {

namespace {

quarn_json::Error expected_value(quarn_json::In& in) {
    // Placed on the offending byte, as the stored documents' reader always reported it.
    if (auto* text = dynamic_cast<quarn_json::TextIn*>(&in))
        return text->peek_error("expected value");
    return in.error("expected value");
}

quarn_json::Result<std::size_t> read_tag(quarn_json::In& in,
                                         std::span<const std::string_view> tags) {
    using quarn_json::Kind;
    if (!in.from_text()) return quarn_json::read_enum_index(in, tags);
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == Kind::String) return quarn_json::read_enum_index(in, tags);
    if (*k != Kind::Object) return std::unexpected(expected_value(in));
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(in.error("expected value"));
    const auto it = std::find(tags.begin(), tags.end(), **key);
    if (it == tags.end()) return std::unexpected(quarn_json::unknown_variant(in, **key, tags));
    auto vk = in.peek();
    if (!vk) return std::unexpected(vk.error());
    if (*vk != Kind::Null) return std::unexpected(quarn_json::wrong_type(in, *vk, "unit"));
    if (auto s = in.scalar(); !s) return std::unexpected(s.error());
    auto next = in.next_key();
    if (!next) return std::unexpected(next.error());
    if (*next) return std::unexpected(in.error("expected value"));
    return static_cast<std::size_t>(it - tags.begin());
}

} // namespace

template <class E> quarn_json::Result<E> RecordTag<E>::read(quarn_json::In& in) {
    auto i = read_tag(in, quarn_json::EnumTags<E>::tags);
    if (!i) return std::unexpected(i.error());
    return static_cast<E>(*i);
}

template struct RecordTag<GenerationPhaseName>;
template struct RecordTag<GenerationTraceEventName>;

quarn_json::Result<GenerationRecordV1> read_generation_record(std::string_view text) {
    return quarn_json::from_text<GenerationRecordV1>(text);
}

TrackProvenance track_provenance(bool has_generation, std::span<const std::string> tags) {
    if (has_generation) return TrackProvenance::Recorded;
    if (std::find(tags.begin(), tags.end(), "imported") != tags.end())
        return TrackProvenance::Imported;
    return TrackProvenance::Legacy;
}

} // namespace quarn_contract::generation_record

namespace quarn_json {

using quarn_contract::generation_record::kResolvedRecipeValueMismatch;
using quarn_contract::generation_record::ResolvedGenerationRecipe;
using quarn_contract::generation_record::ResolvedRecipeValue;

Result<ResolvedGenerationRecipe> Codec<ResolvedGenerationRecipe>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object) return std::unexpected(wrong_type(in, *k, "a map"));
    // All members are collected first (a repeated name keeps its first place and last value),
    // then converted in order.
    auto whole = in.take(DuplicateKeys::LastWins);
    if (!whole) return std::unexpected(whole.error());
    ResolvedGenerationRecipe out;
    out.settings.reserve(whole->as_object().size());
    for (const auto& kv : whole->as_object()) {
        ValueIn member(kv.value());
        auto value =
            quarn_contract::engine_info::read_scalar_value(member, kResolvedRecipeValueMismatch);
        // refused at the place of the whole recipe, which was taken first
        if (!value) return std::unexpected(in.error(value.error().message));
        out.settings.emplace_back(std::string(kv.key()), ResolvedRecipeValue{std::move(*value)});
    }
    return out;
}

Value Codec<ResolvedGenerationRecipe>::write(const ResolvedGenerationRecipe& r) {
    Object o;
    o.reserve(r.settings.size());
    for (const auto& [name, value] : r.settings) {
        Value v = quarn_contract::engine_info::write_scalar_value(value.value);
        // a name set twice in code is written once, as a repeated name reads
        o.insert_or_assign(name, std::move(v));
    }
    return Value(std::move(o));
}

} // namespace quarn_json
