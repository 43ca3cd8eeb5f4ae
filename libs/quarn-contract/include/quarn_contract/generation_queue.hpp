#pragma once
// The persisted generation queue ("generation-queue.json") and the renderer's view of it.
//
// The queue service does its own work on the file before this reader runs (size limit,
// migration, structure checks, keeping members the records do not name); this reader is strict
// except for an entry's "job" and "error", which a damage costs only that member.
#include "quarn_contract/engine.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_contract::generation_queue {

using quarn_json::field;
using quarn_json::Value;

enum class QueueEntryStatus : std::uint8_t {
    Pending,
    Running,
    Done,
    Failed,
    Cancelled,
    Interrupted
};

// The two sides of a blind A/B comparison.
enum class BlindLabel : std::uint8_t { A, B };

} // namespace quarn_contract::generation_queue

template <> struct quarn_json::EnumTags<quarn_contract::generation_queue::QueueEntryStatus> {
    static constexpr std::array<std::string_view, 6> tags{"pending", "running",   "done",
                                                          "failed",  "cancelled", "interrupted"};
};
template <> struct quarn_json::EnumTags<quarn_contract::generation_queue::BlindLabel> {
    static constexpr std::array<std::string_view, 2> tags{"A", "B"};
};

namespace quarn_contract::generation_queue {

// Reads a member with T's strict reader but never fails: a value that is not an object, or an
// object the strict reader refuses, reads as absent. Written with T's writer.
template <class T> struct Tolerant {
    static quarn_json::Result<std::optional<T>> read(quarn_json::In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k != quarn_json::Kind::Object) {
            if (auto r = in.skip(); !r) return std::unexpected(r.error());
            return std::optional<T>{};
        }
        // The object is taken whole (syntax errors still end the document) and read on its own,
        // so a refusal inside it leaves the outer reading where it should be.
        auto raw = in.raw();
        if (!raw) return std::unexpected(raw.error());
        auto v = quarn_json::from_text<T>(*raw);
        if (!v) return std::optional<T>{};
        return std::optional<T>{std::move(*v)};
    }
    static Value write(const T& t) { return quarn_json::Codec<T>::write(t); }
};

struct QueueComparison {
    std::string group_id;
    BlindLabel blind_label = BlindLabel::A;
    bool revealed = false;
    std::optional<std::string> internal_blueprint; // held back from the renderer

    bool operator==(const QueueComparison&) const = default;

    static constexpr std::string_view json_name = "QueueComparison";
    template <class = void> static constexpr auto json_fields() {
        using C = QueueComparison;
        return quarn_json::Fields{
            field("groupId", &C::group_id), field("blindLabel", &C::blind_label),
            field("revealed", &C::revealed), field("internalBlueprint", &C::internal_blueprint)};
    }
};

// The engine a take is pinned to.
struct QueueTarget {
    std::string plugin_id;
    std::string version;
    std::uint8_t protocol = 0;                  // 1 or 2
    std::optional<std::string> descriptor_hash; // second-generation engines only

    bool operator==(const QueueTarget&) const = default;

    static constexpr std::string_view json_name = "QueueTarget";
    template <class = void> static constexpr auto json_fields() {
        using T = QueueTarget;
        return quarn_json::Fields{field("pluginId", &T::plugin_id), field("version", &T::version),
                                  field("protocol", &T::protocol),
                                  field("descriptorHash", &T::descriptor_hash)};
    }
};

// What an entry runs. A take's request is the resolved GenerateRequest, held as the record from
// admission to the engine and written out only where the queue is stored or sent; what is not
// one stays the JSON it is: a derived take's description (an object whose "kind" is "derive"),
// or the request of a finished take that another build wrote in a form this one does not read.
class QueueRequest {
public:
    // An empty request is JSON null.
    QueueRequest() : held_(std::in_place_type<Value>) {}
    QueueRequest(engine::GenerateRequest request) : held_(std::move(request)) {}
    // Read as the document reads it: a GenerateRequest when the value is one, else kept as it is.
    QueueRequest(Value value);
    // Kept as JSON even when it would read as a GenerateRequest.
    static QueueRequest json_only(Value value);

    // The take's request; none for a value kept as JSON.
    const engine::GenerateRequest* generation() const {
        return std::get_if<engine::GenerateRequest>(&held_);
    }
    // The value kept as JSON; none for a take's request.
    const Value* json() const { return std::get_if<Value>(&held_); }
    // Whether it is a derived take's description: "kind" is the text "derive".
    bool is_derive() const;
    // The JSON form, a take's request written by its record's writer.
    Value to_value() const;

    bool operator==(const QueueRequest&) const = default;

private:
    std::variant<engine::GenerateRequest, Value> held_;
};

} // namespace quarn_contract::generation_queue

template <> struct quarn_json::Codec<quarn_contract::generation_queue::QueueRequest> {
    static Result<quarn_contract::generation_queue::QueueRequest> read(In& in);
    static Value write(const quarn_contract::generation_queue::QueueRequest& r) {
        return r.to_value();
    }
};

namespace quarn_contract::generation_queue {

struct QueueEntry {
    std::string id; // UUID v4 text
    QueueRequest request;
    QueueEntryStatus status = QueueEntryStatus::Pending;
    std::int64_t created_at = 0; // ms since the Unix epoch
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> job_id;
    std::optional<engine::JobState> job;
    std::optional<engine::JobError> error;
    std::optional<QueueComparison> comparison;
    std::optional<QueueTarget> target;

    bool operator==(const QueueEntry&) const = default;

    static constexpr std::string_view json_name = "QueueEntry";
    template <class = void> static constexpr auto json_fields() {
        using E = QueueEntry;
        return quarn_json::Fields{
            field("id", &E::id),
            field("request", &E::request),
            field("status", &E::status),
            field("createdAt", &E::created_at),
            field("updatedAt", &E::updated_at),
            field("startedAt", &E::started_at),
            field("finishedAt", &E::finished_at),
            field("jobId", &E::job_id),
            field<Tolerant<engine::JobState>>("job", &E::job),
            field<Tolerant<engine::JobError>>("error", &E::error),
            field("comparison", &E::comparison),
            field("target", &E::target),
        };
    }
};

struct QueueDocument {
    std::uint8_t version = 2;
    bool paused = false;
    std::optional<std::string> pause_reason;
    std::vector<QueueEntry> entries; // the first pending entry runs next

    bool operator==(const QueueDocument&) const = default;

    static constexpr std::string_view json_name = "QueueDocument";
    template <class = void> static constexpr auto json_fields() {
        using D = QueueDocument;
        return quarn_json::Fields{field("version", &D::version), field("paused", &D::paused),
                                  field("pauseReason", &D::pause_reason),
                                  field("entries", &D::entries)};
    }
};

// What an enqueue hands to the queue for one take; no JSON form.
struct QueueInsert {
    std::optional<QueueComparison> comparison;
    std::optional<QueueTarget> target;
    QueueRequest request;

    bool operator==(const QueueInsert&) const = default;
};

// One insert per request, in order, each with its own copy of the target and no comparison.
std::vector<QueueInsert> plain_inserts(const std::vector<engine::GenerateRequest>& requests,
                                       const std::optional<QueueTarget>& target);

// The renderer's picture of the queue, payload of "queue:snapshot". Never read.
struct QueueSnapshot {
    std::uint8_t version = 1;
    bool paused = false;
    std::optional<std::string> pause_reason; // an empty reason is left out like an absent one
    std::vector<QueueEntry> entries;
    std::optional<std::string> active_id;
    std::uint64_t pending_count = 0;

    static constexpr std::string_view json_name = "QueueSnapshot";
    template <class = void> static constexpr auto json_fields() {
        using S = QueueSnapshot;
        return quarn_json::Fields{
            field("version", &S::version),
            field("paused", &S::paused),
            field("pauseReason", &S::pause_reason)
                .omit_when([](const std::optional<std::string>& r) { return r && r->empty(); }),
            field("entries", &S::entries),
            field("activeId", &S::active_id),
            field("pendingCount", &S::pending_count),
        };
    }

    // The document's paused flag, pause reason and entries (each comparison without its
    // internal blueprint), the running entry's id and the number of pending entries. Refreshing
    // the running entry's job state is the queue's own work.
    static QueueSnapshot of(const QueueDocument& doc, std::optional<std::string> active_id);
};

} // namespace quarn_contract::generation_queue

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_queue::QueueComparison);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_queue::QueueTarget);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_queue::QueueEntry);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_queue::QueueDocument);
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_queue::QueueSnapshot);
