#include "quarn_library/external_analysis.hpp"

#include "blocking_io.hpp"
#include "listing_dir.hpp"

#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <system_error>

namespace quarn_library::external_analysis {

namespace {

using error::IoError;
using external_analysis_types::kResultNotFound;
using external_analysis_types::kTrackGone;

// A record holds at most a 256 KiB report beside short texts; a file far larger is not one of
// ours and is never read whole.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

ExternalAnalysisError storage(IoError e) {
    return ExternalAnalysisError::storage(std::move(e));
}
ExternalAnalysisError storage(std::error_code code) {
    return ExternalAnalysisError::storage(IoError{code, {}});
}
ExternalAnalysisError not_found() {
    return ExternalAnalysisError::gone(kResultNotFound);
}

std::string record_name(std::string_view id) {
    return std::string(id) + std::string(kRecordSuffix);
}
std::string data_name(std::string_view id) {
    return std::string(id) + std::string(kDataSuffix);
}

bool is_missing(std::error_code code) {
    return code == std::errc::no_such_file_or_directory;
}

// What writes that died left in a track's folder goes the first time this process touches the
// folder: every document here is a ".json" file, and records are named by ids no one knows
// before the listing. A data file is written before the record that names it, so one whose
// record is not there belongs to a store that died between the two (or whose record's rename a
// power cut undid): no call ever answers it, and it goes too.
void sweep_once(const fs::path& folder) {
    quarn_storage::atomic::sweep_folder_once(folder, [&folder] {
        quarn_storage::atomic::sweep_folder_temporaries(
            folder, [](std::string_view name) { return name.ends_with(".json"); });
        auto names = detail::utf8_entry_names(folder);
        if (!names) return;
        for (const auto& name : *names) {
            if (!name.ends_with(kDataSuffix)) continue;
            const std::string_view id =
                std::string_view(name).substr(0, name.size() - kDataSuffix.size());
            struct stat st {};
            if (!identity::is_track_id(id) || ::lstat((folder / name).c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // Only where the record is surely not there: any other failure keeps the data.
            if (::lstat((folder / record_name(id)).c_str(), &st) != 0 && errno == ENOENT)
                (void)::unlink((folder / name).c_str());
        }
    });
}

namespace document = quarn_storage::document;

// Each file of a track's folder is kept by the profile's one document protocol: read under its
// cap as a regular file through no link in its own place, and replaced durably under a unique
// temporary. Records are written once; a file that does not read stays as it is until a write
// takes its place, and one that cannot be read is never written over.
document::Spec spec_of(const fs::path& file, std::size_t cap, std::string kind) {
    auto spec = document::Spec::of(file, cap, std::move(kind), "quarn_library::external_analysis");
    spec.follow_links = false;
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The track's folder is made before its first file.
    spec.create_folders = false;
    return spec;
}

document::Spec record_spec(const fs::path& folder, std::string_view record_id) {
    return spec_of(folder / record_name(record_id), kMaxRecordBytes, "external analysis record");
}

// Data files are written with at most 4 MiB; a larger one was not written here.
document::Spec data_spec(const fs::path& folder, std::string_view record_id) {
    return spec_of(folder / data_name(record_id), external_analysis_parse::kMaxDataBytes,
                   "external analysis data");
}

document::Spec applied_spec(const fs::path& folder) {
    return spec_of(folder / kAppliedFile, kMaxRecordBytes, "applied tempo and key");
}

template <class Record> document::Verdict<Record> judge(std::string_view text) {
    auto record = quarn_json::from_text<Record>(text);
    if (!record) return document::Unparsable{record.error().display()};
    return std::move(*record);
}

ExternalAnalysisError refused(const document::WriteError& e) {
    if (e.kind == document::WriteError::Kind::Io) return storage(e.error);
    return storage(IoError::of(std::errc::io_error, e.display()));
}

Outcome<ExternalAnalysisRecord> read_record_blocking(const fs::path& folder,
                                                     std::string_view record_id) {
    document::File file(record_spec(folder, record_id));
    auto opened = file.open<ExternalAnalysisRecord>(judge<ExternalAnalysisRecord>);
    switch (opened.found.state) {
    case document::State::Read:
        return std::move(*opened.doc);
    case document::State::Unreadable:
        return std::unexpected(storage(opened.found.error));
    default:
        // A damaged record, or one too large to be ours, looks missing.
        return std::unexpected(not_found());
    }
}

Outcome<std::vector<ExternalAnalysisRecord>> list_blocking(const fs::path& folder) {
    sweep_once(folder);
    auto names = detail::utf8_entry_names(folder);
    if (!names) {
        if (names.error().opening && is_missing(names.error().error.code))
            return std::vector<ExternalAnalysisRecord>{};
        return std::unexpected(storage(names.error().error));
    }
    std::vector<ExternalAnalysisRecord> out;
    for (const auto& name : *names) {
        if (!name.ends_with(kRecordSuffix)) continue;
        const std::string_view id =
            std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
        if (!identity::is_track_id(id)) continue;
        if (auto record = read_record_blocking(folder, id)) out.push_back(std::move(*record));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ExternalAnalysisRecord& a, const ExternalAnalysisRecord& b) {
                         const auto order = std::strong_order(a.received_at, b.received_at);
                         if (order != 0) return order < 0;
                         return a.record_id < b.record_id;
                     });
    return out;
}

Outcome<StoredAnalysis> get_blocking(const fs::path& folder, std::string_view record_id) {
    sweep_once(folder);
    auto record = read_record_blocking(folder, record_id);
    if (!record) return std::unexpected(std::move(record.error()));
    // The data is the sibling's, byte for byte: any text its cap holds is it.
    document::File file(data_spec(folder, record_id));
    document::Text data = file.read();
    (void)file.settle(data, document::Accepted{});
    switch (data.state) {
    case document::State::Read:
        return StoredAnalysis{std::move(*record), std::move(data.bytes)};
    case document::State::Missing:
        return std::unexpected(not_found());
    case document::State::TooLarge:
        return std::unexpected(storage(std::make_error_code(std::errc::file_too_large)));
    default:
        return std::unexpected(storage(data.error));
    }
}

// Read first, so that what cannot be read is never written over; then a unique temporary beside
// it, synced, moved over it, and the folder synced. The temporary is removed when a step fails.
Outcome<void> write_file(const document::Spec& spec, std::string_view bytes) {
    sweep_once(spec.path.parent_path());
    document::File file(spec);
    (void)file.settle(file.read(), document::Accepted{});
    auto written = file.write(bytes);
    if (!written) return std::unexpected(refused(written.error()));
    return {};
}

Outcome<void> write_new_blocking(const fs::path& folder, const ExternalAnalysisRecord& record,
                                 std::string_view data) {
    // Each folder made reaches the device with its name, so a record that returned is never
    // lost with its folder.
    if (auto made = quarn_storage::atomic::make_folders(folder); !made)
        return std::unexpected(storage(made.error()));
    // The data file first: a record is moved into place only once its data is complete.
    if (auto d = write_file(data_spec(folder, record.record_id), data); !d) return d;
    return write_file(record_spec(folder, record.record_id),
                      quarn_json::to_string(quarn_json::to_value(record)));
}

Outcome<void> apply_blocking(const fs::path& folder, std::string_view text) {
    document::File file(applied_spec(folder));
    (void)file.open<AppliedBpmKey>(judge<AppliedBpmKey>);
    auto written = file.write(text);
    if (!written) return std::unexpected(refused(written.error()));
    return {};
}

Outcome<void> forget_blocking(const fs::path& folder) {
    if (auto removed = quarn_storage::tree::remove_tree(folder); !removed)
        return std::unexpected(storage(removed.error()));
    return {};
}

} // namespace

ExternalAnalysisStore ExternalAnalysisStore::for_profile(const fs::path& data_folder) {
    return ExternalAnalysisStore(data_folder / "vexlo" / "analysis");
}

Outcome<fs::path> ExternalAnalysisStore::track_dir(std::string_view track_id) const {
    if (!identity::is_track_id(track_id))
        return std::unexpected(ExternalAnalysisError::gone(kTrackGone));
    return root_ / std::string(track_id);
}

bool ExternalAnalysisStore::missing(const error::IoError& error) {
    return is_missing(error.code);
}

Task<ExternalAnalysisRecord> ExternalAnalysisStore::read_record(fs::path folder,
                                                                std::string record_id) const {
    auto work = [&folder, &record_id] { return read_record_blocking(folder, record_id); };
    co_return co_await detail::off_thread(std::move(work));
}

Task<StoredAnalysis> ExternalAnalysisStore::get(std::string track_id, std::string record_id) const {
    auto folder = track_dir(track_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    if (!identity::is_track_id(record_id)) co_return std::unexpected(not_found());
    auto work = [&folder, &record_id] { return get_blocking(*folder, record_id); };
    co_return co_await detail::off_thread(std::move(work));
}

Task<std::vector<ExternalAnalysisRecord>>
ExternalAnalysisStore::list_for_track(std::string track_id) const {
    auto folder = track_dir(track_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto work = [&folder] { return list_blocking(*folder); };
    co_return co_await detail::off_thread(std::move(work));
}

Task<ExternalAnalysisRecord> ExternalAnalysisStore::store(std::string track_id,
                                                          AnalysisResult result) const {
    if (auto valid = external_analysis_parse::validate(track_id, result); !valid)
        co_return std::unexpected(std::move(valid.error()));
    auto folder = track_dir(track_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));

    auto locking = writing_->lock();
    auto guard = co_await std::move(locking);
    auto listing = list_for_track(track_id);
    auto existing = co_await std::move(listing);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    for (auto& record : *existing)
        if (record.handoff_id == result.handoff_id) co_return std::move(record);

    ExternalAnalysisRecord record;
    record.received_at = store::system_now();
    const auto random = store::system_random(16);
    record.record_id = identity::make_ulid(record.received_at, random);
    record.track_id = track_id;
    record.handoff_id = std::move(result.handoff_id);
    record.correlation_id = std::move(result.correlation_id);
    record.sent_at = std::move(result.sent_at);
    record.source_sha256 = std::move(result.source_sha256);
    record.tool = std::move(result.tool);
    record.summary = std::move(result.summary);
    record.analysis_schema = std::move(result.analysis.schema);
    record.data_bytes = result.analysis.data.size();
    if (result.report) record.report_markdown = std::move(result.report->markdown);

    auto work = [&folder, &record, &result] {
        return write_new_blocking(*folder, record, result.analysis.data);
    };
    auto written = co_await detail::off_thread(std::move(work));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return record;
}

Task<AppliedBpmKey> ExternalAnalysisStore::apply_bpm_key(std::string track_id,
                                                         std::string record_id) const {
    auto getting = get(track_id, record_id);
    auto stored = co_await std::move(getting);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const auto& summary = stored->record.summary;
    if (!summary.bpm && !summary.key)
        co_return std::unexpected(
            ExternalAnalysisError::invalid("this analysis has no BPM or key to apply"));
    AppliedBpmKey applied;
    applied.record_id = stored->record.record_id;
    applied.bpm = summary.bpm;
    applied.key = summary.key;
    applied.applied_at = store::system_now();
    const std::string text = quarn_json::to_string(quarn_json::to_value(applied));
    auto folder = track_dir(track_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto work = [&folder, &text] { return apply_blocking(*folder, text); };
    auto written = co_await detail::off_thread(std::move(work));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return applied;
}

Task<void> ExternalAnalysisStore::forget(std::string track_id) const {
    auto folder = track_dir(track_id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto work = [&folder] { return forget_blocking(*folder); };
    co_return co_await detail::off_thread(std::move(work));
}

} // namespace quarn_library::external_analysis
