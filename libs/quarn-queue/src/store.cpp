#include "quarn_queue/store.hpp"

#include "quarn_queue/overlay.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/record_codec.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document/held.hpp"

#include <boost/json/value_from.hpp>

#include <cmath>
#include <map>
#include <set>

namespace quarn_queue::store {

namespace fs = std::filesystem;
using error::StoreError;
using quarn_json::Array;
using quarn_json::Object;
namespace gq = quarn_contract::generation_queue;

namespace {

const Value* member(const Object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

bool number_equals(const Value* v, double n) {
    auto d = v ? quarn_json::number_as_double(*v) : std::nullopt;
    return d && *d == n;
}

bool utf16_between(const Value* v, std::size_t lo, std::size_t hi) {
    if (!v || !v->is_string()) return false;
    const auto n = quarn_contract::jsstr::utf16_len(v->get_string());
    return n >= lo && n <= hi;
}

bool is_status(const Value* v) {
    static const std::set<std::string_view> statuses{"pending", "running",   "done",
                                                     "failed",  "cancelled", "interrupted"};
    return v && v->is_string() && statuses.contains(std::string_view(v->get_string()));
}

bool waiting(const Object& entry) {
    auto s = member(entry, "status");
    return s && s->is_string() && (s->get_string() == "pending" || s->get_string() == "running");
}

// Marks one entry as not started, with the error given; "updatedAt" stays when it is a number.
void interrupt(Object& entry, std::string_view code, std::string_view message, std::int64_t now) {
    Value at = quarn_json::make_signed(now);
    if (auto u = member(entry, "updatedAt"); u && quarn_json::is_number(*u)) at = *u;
    entry["status"] = "interrupted";
    entry["updatedAt"] = at;
    entry["finishedAt"] = at;
    Object err;
    err["code"] = code;
    err["message"] = message;
    entry["error"] = std::move(err);
}

bool hex64(const Value* v) {
    return v && v->is_string() &&
           quarn_contract::digest::is_sha256_hex(std::string_view(v->get_string()));
}

bool valid_entry(const Object& e, const QueueRecipeRules& rules) {
    auto request = member(e, "request");
    if (!utf16_between(member(e, "id"), 0, SIZE_MAX) || !member(e, "id")->is_string()) return false;
    if (!request || !request->is_object()) return false;
    const auto& r = request->get_object();
    if (!member(r, "prompt") || !member(r, "prompt")->is_string()) return false;
    if (!member(r, "preset") || !member(r, "preset")->is_string()) return false;
    if (!member(r, "durationSec") || !quarn_json::is_number(*member(r, "durationSec")))
        return false;
    if (!is_status(member(e, "status"))) return false;
    for (auto key : {"createdAt", "updatedAt"})
        if (!member(e, key) || !quarn_json::is_number(*member(e, key))) return false;
    if (auto t = member(e, "target")) {
        if (!t->is_object()) return false;
        const auto& to = t->get_object();
        if (!utf16_between(member(to, "pluginId"), 1, 128)) return false;
        if (!utf16_between(member(to, "version"), 1, 64)) return false;
        if (!number_equals(member(to, "protocol"), 1) && !number_equals(member(to, "protocol"), 2))
            return false;
        if (auto h = member(to, "descriptorHash"); h && !hex64(h)) return false;
    }
    if (auto c = member(e, "comparison")) {
        if (!c->is_object()) return false;
        const auto& co = c->get_object();
        if (!utf16_between(member(co, "groupId"), 1, 128)) return false;
        auto label = member(co, "blindLabel");
        if (!label || !label->is_string() ||
            (label->get_string() != "A" && label->get_string() != "B"))
            return false;
        if (!member(co, "revealed") || !member(co, "revealed")->is_bool()) return false;
        if (auto b = member(co, "internalBlueprint");
            b && (!b->is_string() || !rules.valid_blueprint(std::string_view(b->get_string()))))
            return false;
    }
    if (waiting(e) && rules.canonical_request_error(*request)) return false;
    return true;
}

struct GroupMember {
    std::string label;
    Value request;
    bool revealed = false;
    bool has_blueprint = false;
};

} // namespace

std::expected<std::pair<Value, bool>, StoreError>
migrate(const Value& value, const QueueRecipeRules& rules, std::int64_t now) {
    if (!value.is_object() || !number_equals(member(value.get_object(), "version"), 1))
        return std::pair{value, false};
    const auto& doc = value.get_object();
    auto entries = member(doc, "entries");
    if (!entries || !entries->is_array())
        return std::unexpected(StoreError::invalid("invalid legacy queue document"));
    Array out;
    bool changed = false;
    for (const auto& e : entries->get_array()) {
        Value copy = e;
        if (copy.is_object() && waiting(copy.get_object())) {
            auto request = member(copy.get_object(), "request");
            if (rules.canonical_request_error(request ? *request : Value(nullptr))) {
                interrupt(copy.get_object(), kLegacyCode, kLegacyMessage, now);
                changed = true;
            }
        }
        out.push_back(std::move(copy));
    }
    Object next = doc;
    next["version"] = 2;
    if (changed) {
        next["paused"] = true;
        next["pauseReason"] = kLegacyReason;
    }
    next["entries"] = std::move(out);
    return std::pair{Value(std::move(next)), true};
}

bool interrupt_refused(Value& value, const QueueRecipeRules& rules, std::int64_t now) {
    if (!value.is_object()) return false;
    auto& doc = value.get_object();
    auto it = doc.find("entries");
    if (it == doc.end() || !it->value().is_array()) return false;
    bool changed = false;
    for (auto& e : it->value().get_array()) {
        if (!e.is_object() || !waiting(e.get_object())) continue;
        auto request = member(e.get_object(), "request");
        if (!request || !rules.canonical_request_error(*request)) continue;
        interrupt(e.get_object(), kRefusedCode, kRefusedMessage, now);
        changed = true;
    }
    if (changed) {
        doc["paused"] = true;
        doc["pauseReason"] = kRefusedReason;
    }
    return changed;
}

bool valid(const Value& value, const QueueRecipeRules& rules) {
    if (!value.is_object()) return false;
    const auto& doc = value.get_object();
    if (!number_equals(member(doc, "version"), 2)) return false;
    if (!member(doc, "paused") || !member(doc, "paused")->is_bool()) return false;
    if (auto r = member(doc, "pauseReason"); r && !r->is_string()) return false;
    auto entries = member(doc, "entries");
    if (!entries || !entries->is_array()) return false;
    std::set<std::string> ids;
    std::size_t pending = 0;
    std::vector<std::pair<std::string, std::vector<GroupMember>>> groups;
    for (const auto& v : entries->get_array()) {
        if (!v.is_object() || !valid_entry(v.get_object(), rules)) return false;
        const auto& e = v.get_object();
        if (!ids.insert(std::string(member(e, "id")->get_string())).second) return false;
        if (member(e, "status")->get_string() == "pending") ++pending;
        if (auto c = member(e, "comparison")) {
            const auto& co = c->get_object();
            std::string group(member(co, "groupId")->get_string());
            auto g = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& x) { return x.first == group; });
            if (g == groups.end()) {
                groups.push_back({group, {}});
                g = std::prev(groups.end());
            }
            g->second.push_back(GroupMember{
                std::string(member(co, "blindLabel")->get_string()), *member(e, "request"),
                member(co, "revealed")->get_bool(), member(co, "internalBlueprint") != nullptr});
        }
    }
    if (pending > 32) return false;
    std::size_t unrevealed = 0;
    for (const auto& [id, members] : groups)
        if (!members.front().revealed) ++unrevealed;
    if (unrevealed > 16) return false;
    for (const auto& [id, members] : groups) {
        if (members.size() != 2) return false;
        auto a =
            quarn_json::from_value<quarn_contract::engine::GenerateRequest>(members[0].request);
        auto b =
            quarn_json::from_value<quarn_contract::engine::GenerateRequest>(members[1].request);
        if (!a || !b) return false;
        const bool ca = rules.is_comparison_control(*a);
        const bool cb = rules.is_comparison_control(*b);
        if (ca == cb) return false;
        if (ca ? rules.comparison_recipe_error(*a, *b) : rules.comparison_recipe_error(*b, *a))
            return false;
        if (members[0].has_blueprint && members[1].has_blueprint) return false;
        if (members[0].label == members[1].label) return false;
        if (members[0].revealed != members[1].revealed) return false;
    }
    return true;
}

void sweep_temporaries(const fs::path& path) {
    quarn_storage::atomic::sweep_temporaries(path);
}

namespace document = quarn_storage::document;

// What the store holds of its file: the object the file holds, or the one last written, in which
// members other builds wrote keep their places; and, from the read that gave it until the first
// write, the record it reads as and what reading it changed.
struct FileQueueStore::Codec {
    struct Reading {
        QueueDocument document;
        bool migrated = false;
        bool repaired = false;
    };
    struct Doc {
        Object object;
        std::optional<Reading> reading;
    };
    using Error = StoreError;

    std::shared_ptr<const QueueRecipeRules> rules;
    types::Clock clock;

    document::Verdict<Doc> parse(std::string_view text) const;
    document::Printed serialize(const Doc& doc) const {
        return {Value(doc.object), {.indent = 1, .numbers = quarn_json::NumberStyle::Js}};
    }
    // The load reports every state the file is found in; none stops it. What cannot be read,
    // or is a newer version's, holds the empty document, and the File refuses to write over it.
    std::optional<Error> unusable(const document::Found&) const { return std::nullopt; }
    Error failed(const document::WriteError& e) const {
        switch (e.kind) {
        case document::WriteError::Kind::TooLarge:
            return StoreError::too_large();
        case document::WriteError::Kind::Io:
            return StoreError::io(e.error);
        case document::WriteError::Kind::Unsafe:
            return StoreError::json(e.display());
        case document::WriteError::Kind::Refused:
            break;
        }
        if (e.found.state == document::State::Newer)
            return StoreError::invalid(std::string(kNewerMessage));
        return StoreError::invalid(e.display());
    }
};

// What the queue makes of the file's text.
document::Verdict<FileQueueStore::Codec::Doc>
FileQueueStore::Codec::parse(std::string_view text) const {
    auto parsed = quarn_json::parse(text);
    if (!parsed) return document::Unparsable{parsed.error().display()};
    Value value = quarn_json::renderer_copy(*parsed);
    // A number beyond the safe range (another build's member) is kept as the renderer holds it.
    document::beyond_safe_as_doubles(value);
    const std::int64_t now = clock();
    auto migrated = migrate(value, *rules, now);
    if (!migrated) return document::Unparsable{migrated.error().display()};
    Value doc = std::move(migrated->first);
    const bool repaired = interrupt_refused(doc, *rules, now);
    if (!valid(doc, *rules)) return document::Unparsable{"invalid queue document"};
    auto record = quarn_json::from_value<QueueDocument>(doc);
    if (!record) return document::Unparsable{record.error().display()};
    return Doc{std::move(doc.get_object()),
               Reading{std::move(*record), migrated->second, repaired}};
}

namespace {

document::Spec spec_of(fs::path path, types::Clock clock) {
    auto spec =
        document::Spec::of(std::move(path), kSizeCap, "queue document", "quarn_queue::store");
    // Another build's document is told before its shape: left exactly as it is, and never
    // written over.
    spec.version = document::Version{2};
    // The store's own file for the process's life: its first open is the store's start.
    spec.sole_owner = true;
    // Every write is synced with its folder (the default of its `document::Spec`): a power cut must
    // not bring back a removal, lose an admission that returned, or forget that a take has started
    // (it would start again).
    spec.clock = std::move(clock);
    return spec;
}

} // namespace

FileQueueStore::FileQueueStore(fs::path path, std::shared_ptr<const QueueRecipeRules> rules,
                               types::Clock clock)
    : path_(std::move(path)), held_(std::make_unique<document::HeldDocument<Codec>>(
                                  spec_of(path_, clock), Codec{std::move(rules), clock})) {}

FileQueueStore::~FileQueueStore() = default;

boost::asio::awaitable<std::expected<LoadedQueue, StoreError>> FileQueueStore::load() {
    std::optional<document::Opened<Codec::Doc>> opened;
    try {
        auto reload = held_->reload();
        opened.emplace(co_await std::move(reload));
    } catch (const std::exception&) {
    }
    LoadedQueue loaded;
    if (!opened) {
        // The blocking task itself failed: nothing was judged, so nothing may be written.
        loaded.unreadable = true;
        co_return loaded;
    }
    switch (opened->found.state) {
    case document::State::Read:
        if (opened->doc && opened->doc->reading) {
            Codec::Reading& reading = *opened->doc->reading;
            loaded.document = std::move(reading.document);
            loaded.migrated = reading.migrated;
            loaded.repaired = reading.repaired;
        }
        break;
    case document::State::Missing:
        break;
    case document::State::SetAside:
        loaded.corrupt = true;
        break;
    case document::State::Newer:
        loaded.newer = true;
        break;
    default:
        // Unreadable, larger than the cap, or damaged and impossible to set aside: left as it
        // is, and never written over.
        loaded.unreadable = true;
        break;
    }
    co_return loaded;
}

boost::asio::awaitable<std::expected<void, StoreError>> FileQueueStore::replace(QueueDocument doc) {
    auto over = [&doc](Codec::Doc& held) -> std::expected<document::Change<bool>, StoreError> {
        auto made = overlay::document(doc, &held.object);
        if (!made) return std::unexpected(StoreError::json(made.error().display()));
        held.object = std::move(*made);
        held.reading.reset();
        return document::Change<bool>{true};
    };
    auto written = co_await held_->mutate<bool>(over);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::expected<void, StoreError>{};
}

} // namespace quarn_queue::store
