#include "quarn_queue/overlay.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_storage/ordered.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string_view>

namespace quarn_queue::overlay {

using quarn_json::Value;
namespace gq = quarn_contract::generation_queue;

namespace {

constexpr std::array<std::string_view, 4> kDocumentKeys{"version", "paused", "entries",
                                                        "pauseReason"};
constexpr std::array<std::string_view, 12> kEntryKeys{
    "id",        "request",   "comparison", "target", "status",     "createdAt",
    "updatedAt", "startedAt", "jobId",      "job",    "finishedAt", "error"};
constexpr std::array<std::string_view, 4> kTargetKeys{"pluginId", "version", "protocol",
                                                      "descriptorHash"};
constexpr std::array<std::string_view, 4> kComparisonKeys{"groupId", "blindLabel", "revealed",
                                                          "internalBlueprint"};

std::span<const std::string_view> keys_of(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Document:
        return kDocumentKeys;
    case ObjectKind::Entry:
        return kEntryKeys;
    case ObjectKind::Target:
        return kTargetKeys;
    case ObjectKind::Comparison:
        return kComparisonKeys;
    }
    return {};
}

bool is_modelled(std::string_view key, std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A stored value replaces the new one when both read as the same record.
template <class T>
void keep_equal_record(Object& fresh, const Object* stored, std::string_view key) {
    if (!stored) return;
    auto s = stored->find(key);
    if (s == stored->end()) return;
    auto stored_record = quarn_json::from_value<T>(s->value());
    auto f = fresh.find(key);
    if (!stored_record) {
        if (f == fresh.end()) fresh[key] = s->value();
        return;
    }
    if (f == fresh.end()) return;
    auto fresh_record = quarn_json::from_value<T>(f->value());
    if (fresh_record && *fresh_record == *stored_record) f->value() = s->value();
}

} // namespace

Object modelled(const Object& object, ObjectKind kind) {
    const auto keys = keys_of(kind);
    Object out;
    for (auto key : keys)
        if (auto it = object.find(key); it != object.end()) out.emplace(key, it->value());
    for (const auto& kv : object)
        if (!is_modelled(kv.key(), keys)) out.emplace(kv.key(), kv.value());
    return out;
}

void apply(Object& base, const Object& ordered, ObjectKind kind) {
    quarn_storage::ordered::merge_into(base, ordered, keys_of(kind));
}

std::expected<Object, quarn_json::Error> document(const gq::QueueDocument& doc,
                                                  const Object* stored) {
    Value fresh = quarn_json::to_value(doc);
    if (!fresh.is_object())
        return std::unexpected(quarn_json::Error{"queue document is not an object"});
    std::map<std::string, const Object*, std::less<>> stored_entries;
    if (stored) {
        if (auto it = stored->find("entries"); it != stored->end() && it->value().is_array()) {
            for (const auto& e : it->value().get_array()) {
                if (!e.is_object()) continue;
                auto id = e.get_object().find("id");
                if (id == e.get_object().end() || !id->value().is_string()) continue;
                stored_entries[std::string(id->value().get_string())] = &e.get_object();
            }
        }
    }
    Object out = modelled(fresh.get_object(), ObjectKind::Document);
    if (auto it = out.find("entries"); it != out.end() && it->value().is_array()) {
        for (auto& e : it->value().get_array()) {
            if (!e.is_object()) continue;
            const Object* old = nullptr;
            if (auto id = e.get_object().find("id");
                id != e.get_object().end() && id->value().is_string()) {
                auto found = stored_entries.find(std::string_view(id->value().get_string()));
                if (found != stored_entries.end()) old = found->second;
            }
            Object entry = modelled(e.get_object(), ObjectKind::Entry);
            // A take's request is written from its record: one that reads as the stored one keeps
            // the stored form.
            keep_equal_record<quarn_contract::engine::GenerateRequest>(entry, old, "request");
            keep_equal_record<quarn_contract::engine::JobState>(entry, old, "job");
            keep_equal_record<quarn_contract::engine::JobError>(entry, old, "error");
            if (auto c = entry.find("comparison"); c != entry.end() && c->value().is_object()) {
                Object base;
                if (old)
                    if (auto oc = old->find("comparison");
                        oc != old->end() && oc->value().is_object())
                        base = oc->value().get_object();
                apply(base, modelled(c->value().get_object(), ObjectKind::Comparison),
                      ObjectKind::Comparison);
                c->value() = std::move(base);
            }
            if (auto t = entry.find("target"); t != entry.end()) {
                bool kept = false;
                if (old)
                    if (auto ot = old->find("target"); ot != old->end()) {
                        auto a = quarn_json::from_value<gq::QueueTarget>(ot->value());
                        auto b = quarn_json::from_value<gq::QueueTarget>(t->value());
                        if (a && b && *a == *b) {
                            t->value() = ot->value();
                            kept = true;
                        }
                    }
                if (!kept && t->value().is_object())
                    t->value() = modelled(t->value().get_object(), ObjectKind::Target);
            }
            if (old) {
                Object base = *old;
                apply(base, entry, ObjectKind::Entry);
                e = std::move(base);
            } else {
                e = std::move(entry);
            }
        }
    }
    if (!stored) return out;
    Object base = *stored;
    apply(base, out, ObjectKind::Document);
    return base;
}

} // namespace quarn_queue::overlay
