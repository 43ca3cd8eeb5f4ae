#include "quarn_training/store.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/ordered.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <cmath>

namespace quarn_training::store {

namespace fs = std::filesystem;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

namespace {

constexpr std::string_view kLogTarget = "quarn_training::store";
constexpr std::string_view kBackgroundFailed = "background task failed";
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL; // 2^53 - 1

using RawOutcome = FileTrainingStore::RawOutcome;
struct RawRead {
    using Outcome = RawOutcome;
    Outcome outcome = Outcome::Unreadable;
    std::string bytes;
    std::string why; // for Unreadable
};

RawRead read_capped(const fs::path& path) {
    quarn_storage::atomic::sweep_temporaries(path);
    auto bytes = quarn_storage::read_document(path, kSizeCap,
                                              quarn_storage::ReadOptions{.regular_only = true});
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return {RawRead::Outcome::Missing, {}, {}};
        // Too large to be ours: as a document that does not parse.
        if (bytes.error() == std::errc::file_too_large)
            return {RawRead::Outcome::Unparsable, {}, {}};
        return {RawRead::Outcome::Unreadable, {}, bytes.error().message()};
    }
    if (!quarn_storage::utf8::valid(*bytes)) return {RawRead::Outcome::Unparsable, {}, {}};
    return {RawRead::Outcome::Read, std::move(*bytes), {}};
}

// An integral version above 1: a newer program's document, which is not ours to move or replace.
bool newer_version(const Value& value) {
    if (!value.is_object()) return false;
    const Value* v = value.get_object().if_contains("version");
    const auto d = v ? quarn_json::number_as_double(*v) : std::nullopt;
    return d && std::isfinite(*d) && std::trunc(*d) == *d && *d > 1;
}

// The fixed-order writer prints numbers the renderer's way, through a double: an integer beyond
// 2^53 - 1 would come back changed, or not at all, so such a document is not written.
bool exact_numbers(const Value& v) {
    if (v.is_uint64()) return v.get_uint64() <= kMaxSafeInteger;
    if (v.is_int64()) {
        const auto i = v.get_int64();
        return i >= -static_cast<std::int64_t>(kMaxSafeInteger) &&
               i <= static_cast<std::int64_t>(kMaxSafeInteger);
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

LoadedTrainingDocument read_only_empty(std::string why) {
    LoadedTrainingDocument out;
    out.read_only = std::move(why);
    return out;
}

} // namespace

TrainingResult<void> TrainingDocument::sync_keys() {
    for (auto& job : jobs) {
        if (auto synced = job.sync_keys(); !synced) return synced;
    }
    return {};
}

std::optional<TrainingDocument> parse_document(const Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& doc = value.get_object();
    const Value* version = doc.if_contains("version");
    const auto v = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!v || *v != 1.0) return std::nullopt;
    const Value* jobs = doc.if_contains("jobs");
    if (jobs == nullptr || !jobs->is_array()) return std::nullopt;
    for (const auto& entry : jobs->get_array()) {
        if (!store_keys::entry_passes_check(entry)) return std::nullopt;
    }
    TrainingDocument out;
    out.jobs.reserve(jobs->get_array().size());
    for (const auto& entry : jobs->get_array()) {
        auto record = quarn_json::from_value<TrainingJobRecord>(entry);
        if (!record) return std::nullopt;
        record->keys = entry.get_object();
        out.jobs.push_back(std::move(*record));
    }
    return out;
}

TrainingResult<std::string> serialize_document(const TrainingDocument& document) {
    Array jobs;
    jobs.reserve(document.jobs.size());
    for (const auto& job : document.jobs) {
        auto entry = job.written();
        if (!entry) return std::unexpected(entry.error());
        jobs.emplace_back(std::move(*entry));
    }
    Object doc;
    doc["version"] = document.version;
    doc["jobs"] = std::move(jobs);
    const Value value(std::move(doc));
    if (!exact_numbers(value))
        return std::unexpected(TrainingError::msg(std::string(kBeyondSafeIntegerText)));
    return quarn_storage::ordered::stringify(value, 1);
}

bool recover_training_jobs(TrainingDocument& document) {
    using quarn_contract::training::TrainingJobStatus;
    using quarn_contract::training::TrainingStageStatus;
    bool changed = false;
    for (auto& job : document.jobs) {
        if (job.view.status != TrainingJobStatus::Running) continue;
        job.view.status = TrainingJobStatus::Interrupted;
        job.view.error = std::string(kInterruptedError);
        for (auto& stage : job.view.stages) {
            if (stage.status != TrainingStageStatus::Active) continue;
            stage.status = TrainingStageStatus::Queued;
            stage.percent = quarn_json::Finite::or_zero(0.0);
            stage.detail = std::string(kInterruptedDetail);
        }
        changed = true;
    }
    return changed;
}

FileTrainingStore::FileTrainingStore(fs::path path, quarn_storage::clock::UnixMillis clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

fs::path FileTrainingStore::sibling(std::string_view suffix) const {
    fs::path out = path_;
    out += std::string(suffix);
    return out;
}

std::expected<fs::path, std::error_code> FileTrainingStore::quarantine() const {
    const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    auto moved = quarn_storage::quarantine::set_aside(folder, path_.filename().string(), clock_());
    if (!moved) return std::unexpected(moved.error());
    return folder / *moved;
}

std::optional<std::string> FileTrainingStore::read_only() const {
    std::lock_guard lock(mutex_);
    return read_only_;
}

// What a load makes of the bytes it read, before anything is moved aside.
LoadedTrainingDocument FileTrainingStore::judge(RawOutcome& outcome, const std::string& bytes,
                                                const std::string& why) const {
    LoadedTrainingDocument loaded;
    if (outcome == RawOutcome::Unreadable) {
        // Not damaged, only out of reach: moving it aside or saving over it would lose the jobs.
        return read_only_empty("the training store could not be read: " + why);
    }
    if (outcome != RawOutcome::Read) return loaded;
    auto parsed = quarn_json::parse(bytes);
    if (parsed && newer_version(*parsed)) return read_only_empty(std::string(kNewerText));
    if (parsed) {
        if (auto doc = parse_document(*parsed)) {
            loaded.document = std::move(*doc);
            return loaded;
        }
    }
    outcome = RawOutcome::Unparsable;
    return loaded;
}

boost::asio::awaitable<LoadedTrainingDocument> FileTrainingStore::load() {
    // The lambdas are named locals: a capturing temporary inside a co_await expression is not
    // kept alive reliably by the compiler's coroutine frames.
    auto read = [path = path_] { return read_capped(path); };
    RawRead raw;
    try {
        raw = co_await quarn_async::run_blocking(std::move(read));
    } catch (const std::exception&) {
        raw = RawRead{RawOutcome::Unreadable, {}, std::string(kBackgroundFailed)};
    }
    LoadedTrainingDocument loaded = judge(raw.outcome, raw.bytes, raw.why);
    if (raw.outcome == RawOutcome::Unparsable) {
        auto aside = [this] { return quarantine(); };
        std::expected<fs::path, std::error_code> moved =
            std::unexpected(std::make_error_code(std::errc::io_error));
        try {
            moved = co_await quarn_async::run_blocking(std::move(aside));
        } catch (const std::exception&) {
        }
        if (moved) {
            quarn_log::warn(kLogTarget, "training store set aside",
                            {{"path", Value(moved->string())}});
            loaded.quarantined = true;
        } else {
            // The unusable file stays where it is, so it must not be replaced either.
            loaded = read_only_empty(
                "the training store could not be used or set aside, so it is left unchanged: " +
                moved.error().message());
        }
    }
    if (loaded.read_only) {
        quarn_log::warn(kLogTarget, "training store is read-only",
                        {{"path", Value(path_.string())}, {"reason", Value(*loaded.read_only)}});
    }
    {
        std::lock_guard lock(mutex_);
        read_only_ = loaded.read_only;
    }
    co_return loaded;
}

boost::asio::awaitable<TrainingResult<void>> FileTrainingStore::replace(TrainingDocument document) {
    if (auto why = read_only()) co_return std::unexpected(TrainingError::msg(std::move(*why)));
    auto text = serialize_document(document);
    if (!text) co_return std::unexpected(text.error());
    if (text->size() > kSizeCap)
        co_return std::unexpected(TrainingError::msg(std::string(kSizeCapText)));
    try {
        if (path_.has_parent_path()) {
            auto make = [folder = path_.parent_path()] {
                std::error_code ec;
                fs::create_directories(folder, ec);
                return ec;
            };
            const std::error_code made = co_await quarn_async::run_blocking(std::move(make));
            if (made) co_return std::unexpected(TrainingError::io(made));
        }
        // Synced with its folder: the jobs are the user's work and drive which stages run again.
        auto options =
            quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
        options.mode = 0600;
        auto written =
            co_await quarn_storage::atomic::write_atomic(path_, std::move(*text), options);
        if (!written) co_return std::unexpected(TrainingError::io(written.error()));
    } catch (const std::exception&) {
        co_return std::unexpected(TrainingError::msg(std::string(kBackgroundFailed)));
    }
    co_return TrainingResult<void>{};
}

} // namespace quarn_training::store
