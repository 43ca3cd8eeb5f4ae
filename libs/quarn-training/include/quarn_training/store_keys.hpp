#pragma once
// One entry of the training jobs document "jobs.json": the seventeen keys of the job's view and
// five of the store's own, in one flat object. The view is all the renderer ever sees. The claim
// token of a community training is not among them: it lives in the secret store.
#include "quarn_contract/training.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"
#include "quarn_training/error.hpp"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_training::store_keys {

using quarn_contract::training::TrainingJobView;

// The claim token of the training's reservation, which the upload presents again. It is a
// secret: it is kept in the secret store, never reaches the view or "jobs.json", has no text
// output (a test printer shows it redacted) and is compared in constant time.
class ClaimToken {
public:
    ClaimToken() = default;
    explicit ClaimToken(std::string token) : token_(std::move(token)) {}

    // The token itself, for writing the document and for the upload; never for logs or errors.
    std::string_view reveal() const { return token_; }
    bool empty() const { return token_.empty(); }
    // Constant time in the length of the stored token.
    bool matches(std::string_view candidate) const noexcept;
    bool operator==(const ClaimToken& other) const noexcept { return matches(other.token_); }

private:
    std::string token_;
};

void PrintTo(const ClaimToken& token, std::ostream* out);

// "vramTotalMb" keeps three states and is written back in the same one: left out (not
// recorded), null (the host reported none) and a number.
struct RecordedVram {
    enum class State : std::uint8_t { NotRecorded, None, Reading };
    State state = State::NotRecorded;
    double mb = 0;

    // As the host reported it; a reading that is not finite counts as none, so the entry
    // always reads back.
    static RecordedVram reported(std::optional<double> mb);
    bool recorded() const { return state != State::NotRecorded; }
    bool operator==(const RecordedVram&) const = default;
};

// The entry's "claimToken" key. It is always written as "" (readers that expect a string still
// take the entry), whatever the record holds, so no token can reach the file through a record.
// A token found in a file written before tokens moved to the secret store is held in memory
// only, for the upload flow to move there.
struct StoredClaimToken {
    ClaimToken found;
    bool operator==(const StoredClaimToken&) const = default;
};

} // namespace quarn_training::store_keys

template <> struct quarn_json::Codec<quarn_training::store_keys::StoredClaimToken> {
    static Result<quarn_training::store_keys::StoredClaimToken> read(In& in);
    static Value write(const quarn_training::store_keys::StoredClaimToken&) {
        return Value(boost::json::string_view(""));
    }
};

template <> struct quarn_json::Codec<quarn_training::store_keys::RecordedVram> {
    static Result<quarn_training::store_keys::RecordedVram> read(In& in);
    static Value write(const quarn_training::store_keys::RecordedVram& v);
};

namespace quarn_training::store_keys {

// The stored entry. Unknown keys are skipped by the reader; `keys` holds the entry's object as
// read (or as last brought up to date by `sync_keys`) and shapes how the record is written.
struct TrainingJobRecord {
    TrainingJobView view;
    StoredClaimToken claim_token;
    std::string folder_path;
    std::string scratch_dir;
    RecordedVram vram_total_mb;
    std::optional<quarn_json::Object> uploaded_parts; // the upload flow's, kept unread
    quarn_json::Object keys;                          // never written as a key of its own

    // The record's members as a JSON object in the first-write order, absent options left out.
    error::TrainingResult<quarn_json::Object> modelled() const;
    // Lays the modelled object over `keys` (known keys take their new values in place, new ones
    // are appended; nothing is removed).
    error::TrainingResult<void> sync_keys();
    // The object the document holds for this record: `keys` with the modelled object laid over
    // it and the known keys that became absent removed.
    error::TrainingResult<quarn_json::Object> written() const;

    // The same job: `keys` is bookkeeping of the file's order, not part of the job.
    bool operator==(const TrainingJobRecord& other) const {
        return view == other.view && claim_token == other.claim_token &&
               folder_path == other.folder_path && scratch_dir == other.scratch_dir &&
               vram_total_mb == other.vram_total_mb && uploaded_parts == other.uploaded_parts;
    }
    static constexpr std::string_view json_name = "TrainingJobRecord";
    // The order of an entry written for the first time; it is not the view's order.
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using R = TrainingJobRecord;
        using V = TrainingJobView;
        return quarn_json::Fields{
            field("id", &R::view, &V::id),
            field("name", &R::view, &V::name),
            field("trainingId", &R::view, &V::training_id),
            field("version", &R::view, &V::version),
            field("claimToken", &R::claim_token),
            field("categories", &R::view, &V::categories),
            field("visibility", &R::view, &V::visibility),
            field("folder", &R::view, &V::folder),
            field("consent", &R::view, &V::consent),
            field("stages", &R::view, &V::stages),
            field("artifacts", &R::view, &V::artifacts),
            field("status", &R::view, &V::status),
            field("advanced", &R::view, &V::advanced),
            field("createdAt", &R::view, &V::created_at),
            field("updatedAt", &R::view, &V::updated_at),
            field("folderPath", &R::folder_path),
            field("scratchDir", &R::scratch_dir),
            field("vramTotalMb", &R::vram_total_mb)
                .defaulted()
                .omit_when([](const RecordedVram& v) { return !v.recorded(); }),
            field("profiles", &R::view, &V::profiles),
            field("error", &R::view, &V::error),
            field("uploadedParts", &R::uploaded_parts),
            field("serverStatus", &R::view, &V::server_status)};
    }
};

// The store's shape check of one entry, made on the whole document before any entry is read:
// an object; "version" a safe whole number; "consent" an object; the six texts strings;
// "categories" only "texture" and "groove"; "status" a job status tag; every stage an object
// with a string "name", a stage status tag and a number "percent"; "artifacts" an array; the
// consent's public upload time agreeing with "visibility"; the three times numbers.
bool entry_passes_check(const quarn_json::Value& entry);

// Lays the record's keys over the entry's object as read: a key already there keeps its place
// and takes the new value, a key that gained a value is appended in the first-write order, a
// key without a value is removed, and keys this system does not know stay where they are. On an
// empty object it writes a new entry.
void overlay(quarn_json::Object& entry, const TrainingJobRecord& record);

// For each entry of `source` in order: replaces the target's value in place when the key exists,
// else appends the entry at the end. Nothing is removed.
void overlay(quarn_json::Object& target, const quarn_json::Object& source);

} // namespace quarn_training::store_keys

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_training::store_keys::TrainingJobRecord);
