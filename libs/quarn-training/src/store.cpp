#include "quarn_training/store.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/ordered.hpp"

#include <cmath>

namespace quarn_training::store {

namespace fs = std::filesystem;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

namespace {

namespace document = quarn_storage::document;

constexpr std::string_view kLogTarget = "quarn_training::store";
constexpr std::string_view kBackgroundFailed = "background task failed";

document::Verdict<TrainingDocument> judge(std::string_view text) {
    // Text that is not UTF-8 does not parse.
    auto parsed = quarn_json::parse(text);
    if (!parsed) return document::Unparsable{parsed.error().display()};
    auto doc = parse_document(*parsed);
    if (!doc) return document::Unparsable{"not a training store of version 1"};
    return std::move(*doc);
}

document::Spec spec_of(fs::path path, quarn_storage::clock::UnixMillis clock) {
    auto spec =
        document::Spec::of(std::move(path), kSizeCap, "training store", std::string(kLogTarget));
    // A newer program's document is not ours to move or replace.
    spec.version = document::Version{1};
    // The store's own file for the process's life: its first open is the store's start.
    spec.sole_owner = true;
    // Synced with its folder: the jobs are the user's work and drive which stages run again.
    spec.write.mode = 0600;
    spec.clock = std::move(clock);
    return spec;
}

// Why every replace is refused after a load that found `found`, if it is.
std::optional<std::string> refusal(const document::Found& found) {
    switch (found.state) {
    case document::State::Newer:
        return std::string(kNewerText);
    case document::State::TooLarge:
        return std::string(kSizeCapText);
    case document::State::Unreadable:
        // Not damaged, only out of reach: moving it aside or saving over it would lose the jobs.
        return "the training store could not be read: " + found.error.message();
    case document::State::NotSetAside:
        // The unusable file stays where it is, so it must not be replaced either.
        return "the training store could not be used or set aside, so it is left unchanged: " +
               found.error.message();
    default:
        return std::nullopt;
    }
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
    // The fixed-order writer prints numbers the renderer's way, through a double: an integer
    // beyond 2^53 - 1 could come back changed, or be refused by the reader, so such a document is
    // not written.
    if (!quarn_storage::document::safe_integers(value))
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
    : path_(std::move(path)), file_(std::make_shared<document::File>(spec_of(path_, clock))) {}

fs::path FileTrainingStore::sibling(std::string_view suffix) const {
    fs::path out = path_;
    out += std::string(suffix);
    return out;
}

std::optional<std::string> FileTrainingStore::read_only() const {
    return refusal(file_->found());
}

boost::asio::awaitable<LoadedTrainingDocument> FileTrainingStore::load() {
    // The lambdas are named locals: a capturing temporary inside a co_await expression is not
    // kept alive reliably by the compiler's coroutine frames.
    auto file = file_;
    auto open = [file] { return file->open<TrainingDocument>(judge); };
    LoadedTrainingDocument loaded;
    try {
        auto opened = co_await quarn_async::run_blocking(std::move(open));
        if (opened.doc) loaded.document = std::move(*opened.doc);
        loaded.quarantined = opened.found.state == document::State::SetAside;
        loaded.from_file = opened.found.state == document::State::Read;
        loaded.read_only = refusal(opened.found);
    } catch (const std::exception&) {
        loaded.read_only =
            "the training store could not be read: " + std::string(kBackgroundFailed);
    }
    if (loaded.read_only) {
        quarn_log::warn(kLogTarget, "training store is read-only",
                        {{"path", Value(path_.string())}, {"reason", Value(*loaded.read_only)}});
    }
    co_return loaded;
}

boost::asio::awaitable<TrainingResult<void>> FileTrainingStore::replace(TrainingDocument document) {
    if (auto why = read_only()) co_return std::unexpected(TrainingError::msg(std::move(*why)));
    auto text = serialize_document(document);
    if (!text) co_return std::unexpected(text.error());
    auto file = file_;
    auto write = [file, &text]() -> document::WriteResult {
        // A replace before any load reads what is there first.
        if (file->found().state == document::State::Unopened)
            (void)file->open<TrainingDocument>(judge);
        return file->write(*text);
    };
    std::optional<document::WriteResult> written;
    try {
        written.emplace(co_await quarn_async::run_blocking(std::move(write)));
    } catch (const std::exception&) {
        co_return std::unexpected(TrainingError::msg(std::string(kBackgroundFailed)));
    }
    if (!*written) {
        const document::WriteError& e = written->error();
        switch (e.kind) {
        case document::WriteError::Kind::TooLarge:
            co_return std::unexpected(TrainingError::msg(std::string(kSizeCapText)));
        case document::WriteError::Kind::Io:
            co_return std::unexpected(TrainingError::io(e.error));
        case document::WriteError::Kind::Unsafe:
            co_return std::unexpected(TrainingError::msg(std::string(kBeyondSafeIntegerText)));
        case document::WriteError::Kind::Refused:
            break;
        }
        co_return std::unexpected(TrainingError::msg(refusal(e.found).value_or(e.display())));
    }
    co_return TrainingResult<void>{};
}

} // namespace quarn_training::store
