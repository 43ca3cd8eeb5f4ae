#include "quarn_queue/store.hpp"

#include "quarn_queue/overlay.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/record_codec.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/ordered.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"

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

FileQueueStore::FileQueueStore(fs::path path, std::shared_ptr<const QueueRecipeRules> rules,
                               types::Clock clock)
    : path_(std::move(path)), rules_(std::move(rules)), clock_(std::move(clock)) {}

namespace {

struct RawRead {
    enum class Outcome { Missing, Failed, Read } outcome = Outcome::Failed;
    std::string bytes;
};

RawRead read_raw(const fs::path& path) {
    sweep_temporaries(path);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {RawRead::Outcome::Missing, {}};
        return {};
    }
    if (!fs::exists(status)) return {RawRead::Outcome::Missing, {}};
    const auto size = fs::file_size(path, ec);
    if (ec || size > kSizeCap) return {};
    auto bytes = quarn_storage::read_document(path, kSizeCap,
                                              quarn_storage::ReadOptions{.regular_only = true});
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return {RawRead::Outcome::Missing, {}};
        return {};
    }
    if (bytes->size() != size) return {}; // "queue document changed while reading"
    return {RawRead::Outcome::Read, std::move(*bytes)};
}

} // namespace

boost::asio::awaitable<std::expected<LoadedQueue, StoreError>> FileQueueStore::load() {
    {
        std::lock_guard lock(mutex_);
        overlay_.reset();
        newer_ = false;
    }
    auto read = [path = path_] { return read_raw(path); };
    RawRead raw;
    try {
        raw = co_await quarn_async::run_blocking(std::move(read));
    } catch (const std::exception&) {
        raw = RawRead{};
    }
    if (raw.outcome == RawRead::Outcome::Missing) co_return LoadedQueue{};
    const std::int64_t now = clock_();
    std::optional<LoadedQueue> loaded;
    if (raw.outcome == RawRead::Outcome::Read) {
        [&] {
            auto parsed = quarn_json::parse(raw.bytes);
            if (!parsed) return;
            Value value = quarn_json::renderer_copy(*parsed);
            if (value.is_object()) {
                auto v = member(value.get_object(), "version");
                auto d = v ? quarn_json::number_as_double(*v) : std::nullopt;
                if (d && *d > 2) {
                    // Another build's document: left exactly as it is, and never written over.
                    LoadedQueue newer;
                    newer.newer = true;
                    loaded = std::move(newer);
                    return;
                }
            }
            auto migrated = migrate(value, *rules_, now);
            if (!migrated) return;
            Value doc = std::move(migrated->first);
            const bool repaired = interrupt_refused(doc, *rules_, now);
            if (!valid(doc, *rules_)) return;
            auto record = quarn_json::from_value<QueueDocument>(doc);
            if (!record) return;
            std::lock_guard lock(mutex_);
            overlay_ = doc.get_object();
            LoadedQueue ok;
            ok.document = std::move(*record);
            ok.migrated = migrated->second;
            ok.repaired = repaired;
            loaded = std::move(ok);
        }();
    }
    if (loaded) {
        if (loaded->newer) {
            std::lock_guard lock(mutex_);
            newer_ = true;
        }
        co_return std::move(*loaded);
    }
    auto aside = [path = path_, now] {
        const auto folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        // A failed move is not reported: the next save replaces the unusable file.
        (void)quarn_storage::quarantine::set_aside(folder, path.filename().string(), now);
    };
    try {
        co_await quarn_async::run_blocking(std::move(aside));
    } catch (const std::exception&) {
    }
    LoadedQueue corrupt;
    corrupt.corrupt = true;
    co_return corrupt;
}

namespace {

// The ordered writer prints every number through a double, so an integer beyond 2^53 would
// come back changed: such a document is not written.
bool exact_numbers(const Value& v) {
    constexpr std::uint64_t kLimit = 9007199254740992ULL; // 2^53
    if (v.is_uint64()) return v.get_uint64() <= kLimit;
    if (v.is_int64()) {
        const auto i = v.get_int64();
        return i >= -static_cast<std::int64_t>(kLimit) && i <= static_cast<std::int64_t>(kLimit);
    }
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            if (!exact_numbers(e)) return false;
    }
    if (v.is_object()) {
        for (const auto& kv : v.get_object())
            if (!exact_numbers(kv.value())) return false;
    }
    return true;
}

} // namespace

boost::asio::awaitable<std::expected<void, StoreError>> FileQueueStore::replace(QueueDocument doc) {
    Object built;
    {
        std::lock_guard lock(mutex_);
        if (newer_) co_return std::unexpected(StoreError::invalid(std::string(kNewerMessage)));
        auto made = overlay::document(doc, overlay_ ? &*overlay_ : nullptr);
        if (!made) co_return std::unexpected(StoreError::json(made.error().display()));
        overlay_ = *made;
        built = std::move(*made);
    }
    Value value(std::move(built));
    if (!exact_numbers(value))
        co_return std::unexpected(StoreError::json("queue document holds an integer beyond 2^53"));
    std::string text = quarn_storage::ordered::stringify(value, 1);
    if (text.size() > kSizeCap) co_return std::unexpected(StoreError::too_large());
    if (path_.has_parent_path()) {
        auto make = [folder = path_.parent_path()] {
            std::error_code ec;
            fs::create_directories(folder, ec);
            return ec;
        };
        auto ec = co_await quarn_async::run_blocking(std::move(make));
        if (ec) co_return std::unexpected(StoreError::io(ec));
    }
    // Synced with its folder: a power cut must not bring back a removal, lose an admission that
    // returned, or forget that a take has started (it would start again).
    auto options =
        quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
    auto written = co_await quarn_storage::atomic::write_atomic(path_, std::move(text), options);
    if (!written) co_return std::unexpected(StoreError::io(written.error()));
    co_return std::expected<void, StoreError>{};
}

} // namespace quarn_queue::store
