#include "quarn_core/wiring/library_sections.hpp"

#include "library_calls.hpp"

#include <string>
#include <vector>

namespace quarn_core::wiring::library::sections {

namespace {

using calls::Args;
using calls::CallContext;
using calls::HandlerError;
using calls::id_text;
using calls::LibraryPtr;
using calls::on;
using calls::Registry;
using calls::RegistryError;
using calls::Reply;
using quarn_contract::sections::SectionKey;
using quarn_contract::sections::SectionSegment;
using quarn_contract::sections::SectionsView;
using quarn_contract::sections::SectionTransition;
using quarn_contract::sections::SectionTransitionKind;
using quarn_json::Value;

const Value* member(const quarn_json::Object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// Absent or null: empty; a list whose elements all read: them; anything else: none.
template <class T> std::optional<std::vector<T>> list_of(const Value* v) {
    if (!v || v->is_null()) return std::vector<T>{};
    const auto* array = v->if_array();
    if (!array) return std::nullopt;
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        auto read = quarn_json::from_value<T>(element);
        if (!read) return std::nullopt;
        out.push_back(std::move(*read));
    }
    return out;
}

std::optional<std::vector<double>> numbers(const Value* v) {
    if (!v || v->is_null()) return std::vector<double>{};
    const auto* array = v->if_array();
    if (!array) return std::nullopt;
    std::vector<double> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        if (!element.is_number()) return std::nullopt;
        out.push_back(element.to_number<double>());
    }
    return out;
}

boost::asio::awaitable<Reply<SectionsView>> view(LibraryPtr library, CallContext, Args args) {
    // The track must be known and its storage inside the tracks root; an analysis failure
    // answers its sentence alone.
    auto lookup = library->get_track_sections(id_text(args, 0));
    auto analysis = co_await std::move(lookup);
    if (!analysis) co_return std::unexpected(HandlerError::from(analysis.error()));
    auto cut = trim(quarn_analysis::schema::to_value(*analysis));
    if (!cut) co_return std::unexpected(HandlerError(std::string(kUnavailable)));
    co_return std::move(*cut);
}

} // namespace

std::optional<SectionsView> trim(const Value& analysis) {
    const auto* doc = analysis.if_object();
    if (!doc) return std::nullopt;
    SectionsView out;

    auto transitions = list_of<SectionTransition>(member(*doc, "transitions"));
    if (!transitions) return std::nullopt;
    for (auto& t : *transitions)
        if (t.type != SectionTransitionKind::Drop) t.lead_in.reset();

    const Value* duration = member(*doc, "duration");
    if (!duration || !duration->is_number()) return std::nullopt;

    auto segments = list_of<SectionSegment>(member(*doc, "segments"));
    if (!segments) return std::nullopt;

    if (const Value* tempo = member(*doc, "tempo"); tempo && !tempo->is_null()) {
        const auto* t = tempo->if_object();
        if (!t) return std::nullopt;
        auto downbeats = numbers(member(*t, "downbeats"));
        if (!downbeats) return std::nullopt;
        out.downbeats = std::move(*downbeats);
        if (const Value* bpm = member(*t, "bpm"); bpm && bpm->is_number()) {
            const double value = bpm->to_number<double>();
            if (value > 0) out.bpm = value;
        }
    }

    if (const Value* key = member(*doc, "key"); key && !key->is_null()) {
        if (auto read = quarn_json::from_value<SectionKey>(*key)) out.key = std::move(*read);
    }

    out.duration = duration->to_number<double>();
    out.segments = std::move(*segments);
    out.transitions = std::move(*transitions);
    return out;
}

std::expected<void, RegistryError> register_from(Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    return on(registry, "library:sections", deps.track_library, &view);
}

} // namespace quarn_core::wiring::library::sections
