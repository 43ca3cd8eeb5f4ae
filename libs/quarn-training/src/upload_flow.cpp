// The community upload flow. Each run is one sequence of waits: parts one after the other,
// artifacts one after the other. Every step is saved before the next one starts.
//
// Every awaited call is made into a named awaitable first and then awaited: g++ 12 destroys
// temporaries inside a co_await operand twice.
#include "quarn_training/upload_flow.hpp"

#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training/names.hpp"
#include "quarn_training/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace quarn_training::upload_flow {
namespace {

namespace asio = boost::asio;
using quarn_contract::jsstr::encode_uri_component;
using quarn_contract::training::TrainingJobStatus;
using quarn_contract::training::TrainingVisibility;
using remote::ServiceRequest;

constexpr std::string_view kWaitingForValidation = "Waiting for validation\u2026";
constexpr std::string_view kWaitingToPublish =
    "Waiting for the community library to validate and publish\u2026";
constexpr std::string_view kDownloading = "Downloading your published style\u2026";
constexpr std::string_view kUploading = "Uploading\u2026";
constexpr std::string_view kGone = "the server no longer knows this training";
constexpr std::string_view kNoToken =
    "this training's claim token is missing from the secret store, so nothing was uploaded";

TrainingError msg(std::string text) {
    return TrainingError::msg(std::move(text));
}

// The member when it is present and not null.
const quarn_json::Value* nullish(const quarn_json::Object& o, std::string_view key) {
    return util::nullish(o.if_contains(key));
}

bool is_ok(const quarn_json::Object& o) {
    const quarn_json::Value* v = o.if_contains("ok");
    return v != nullptr && v->is_bool() && v->get_bool();
}

// The answer's "error" text, or the fallback.
std::string error_text(const remote::ServiceResponse& answer, std::string_view what) {
    if (const quarn_json::Value* e = nullish(answer.json, "error"))
        return quarn_contract::jsstr::js_string(*e);
    return fmt::format("{} failed (HTTP {})", what, answer.status);
}

// Artifact names come from the job document: one plain file name, so a download target or an
// upload source never lands outside its folder.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The accepted part indexes listed under `name`: only JSON numbers written as non-negative
// integers count.
std::set<std::uint64_t> accepted_parts(const std::optional<quarn_json::Object>& uploaded,
                                       std::string_view name) {
    std::set<std::uint64_t> out;
    if (!uploaded) return out;
    const quarn_json::Value* list = uploaded->if_contains(name);
    if (list == nullptr || !list->is_array()) return out;
    for (const quarn_json::Value& v : list->get_array()) {
        if (v.is_uint64())
            out.insert(v.get_uint64());
        else if (v.is_int64() && v.get_int64() >= 0)
            out.insert(static_cast<std::uint64_t>(v.get_int64()));
    }
    return out;
}

bool consent_allows(const TrainingJobRecord& r) {
    const auto& v = r.view;
    return v.visibility != TrainingVisibility::Private &&
           v.consent.public_upload_acknowledged_at.has_value() && v.consent.rights_attested_at > 0;
}

quarn_contract::training::TrainingStageRecord* stage_of(TrainingJobRecord& r,
                                                        TrainingStageName name) {
    for (auto& s : r.view.stages) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

} // namespace

std::uint64_t parts_of(std::uint64_t bytes) {
    return std::max<std::uint64_t>(1, bytes / kPartBytes + (bytes % kPartBytes != 0 ? 1 : 0));
}

std::shared_ptr<UploadFlow> UploadFlow::create(UploadFlowDeps deps) {
    return std::shared_ptr<UploadFlow>(new UploadFlow(std::move(deps)));
}

UploadFlow::UploadFlow(UploadFlowDeps deps)
    : deps_(std::move(deps)), poll_ms_(deps_.poll_ms.value_or(kDefaultPollMs)),
      max_polls_(deps_.max_polls.value_or(kDefaultMaxPolls)),
      download_base_(deps_.download_base.value_or(std::string(kDefaultDownloadBase))) {
    if (!deps_.clock) deps_.clock = util::system_now;
    if (!deps_.sleep) deps_.sleep = util::default_sleeper();
}

bool UploadFlow::begin_run(const std::string& job_id) {
    std::lock_guard lock(in_flight_mutex_);
    return in_flight_.insert(job_id).second;
}

void UploadFlow::finish_run(const std::string& job_id) {
    std::lock_guard lock(in_flight_mutex_);
    in_flight_.erase(job_id);
}

asio::awaitable<TrainingResult<void>> UploadFlow::update(std::string job_id,
                                                         UploadFlowJobs::Mutation mutation) {
    const std::int64_t now = deps_.clock();
    auto done = deps_.pipeline->with_job(job_id, [&](TrainingJobRecord& r) {
        mutation(r);
        r.view.updated_at = now;
    });
    if (!done) co_return done;
    deps_.pipeline->emit_jobs();
    auto saving = deps_.pipeline->save();
    co_await std::move(saving);
    co_return TrainingResult<void>{};
}

asio::awaitable<TrainingResult<void>>
UploadFlow::set_stage(std::string job_id, TrainingStageName stage, StagePatch patch) {
    const std::int64_t t = deps_.clock();
    auto step =
        update(std::move(job_id), [stage, patch = std::move(patch), t](TrainingJobRecord& r) {
            auto* s = stage_of(r, stage);
            if (s == nullptr) return;
            if (patch.status) {
                s->status = *patch.status;
                if (*patch.status == TrainingStageStatus::Active) s->started_at = t;
                if (*patch.status == TrainingStageStatus::Done ||
                    *patch.status == TrainingStageStatus::Failed)
                    s->finished_at = t;
            }
            if (patch.percent) s->percent = quarn_json::Finite::clamp(*patch.percent, 0, 100);
            if (patch.detail) s->detail = *patch.detail;
            if (patch.error) s->error = *patch.error;
        });
    co_return co_await std::move(step);
}

asio::awaitable<TrainingResult<void>> UploadFlow::process_inner(std::string job_id) {
    auto self = shared_from_this(); // a spawned run keeps the flow alive
    auto record = deps_.pipeline->get_record(job_id);
    if (!record) co_return TrainingResult<void>{};
    const auto status = record->view.status;
    if (status != TrainingJobStatus::AwaitingUpload && status != TrainingJobStatus::Uploading)
        co_return TrainingResult<void>{};
    if (!consent_allows(*record)) co_return std::unexpected(TrainingError::no_consent());

    bool skip = false;
    if (auto* s = stage_of(*record, TrainingStageName::Upload))
        skip = s->status == TrainingStageStatus::Done;

    auto uploading = upload_stage(*record, skip);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) {
        const std::string text = uploaded.error().display();
        auto mark = set_stage(job_id, TrainingStageName::Upload,
                              StagePatch{.error = text, .status = TrainingStageStatus::Failed});
        auto marked = co_await std::move(mark);
        if (!marked) co_return marked;
        auto back = update(job_id, [text](TrainingJobRecord& r) {
            r.view.status = TrainingJobStatus::AwaitingUpload;
            r.view.error = "Upload failed: " + text;
        });
        co_return co_await std::move(back);
    }

    auto wait = set_stage(job_id, TrainingStageName::Pulldown,
                          StagePatch{.detail = std::string(kWaitingForValidation),
                                     .status = TrainingStageStatus::Active});
    auto waiting = co_await std::move(wait);
    if (!waiting) co_return waiting;

    auto pulling = pulldown_stage(*record);
    auto pulled = co_await std::move(pulling);
    if (pulled) co_return TrainingResult<void>{};
    if (const auto* rejected = pulled.error().get<TrainingError::Rejected>()) {
        const std::string reason = rejected->text;
        auto mark = set_stage(job_id, TrainingStageName::Pulldown,
                              StagePatch{.error = reason, .status = TrainingStageStatus::Failed});
        auto marked = co_await std::move(mark);
        if (!marked) co_return marked;
        auto fail = update(job_id, [reason](TrainingJobRecord& r) {
            r.view.status = TrainingJobStatus::Failed;
            r.view.error = "The community library rejected this training: " + reason;
        });
        co_return co_await std::move(fail);
    }
    const std::string text = pulled.error().display();
    auto mark = set_stage(job_id, TrainingStageName::Pulldown,
                          StagePatch{.detail = "Retrying: " + text, .error = text});
    auto marked = co_await std::move(mark);
    if (!marked) co_return marked;
    auto clear = update(job_id, [](TrainingJobRecord& r) { r.view.error.reset(); });
    co_return co_await std::move(clear);
}

asio::awaitable<TrainingResult<void>> UploadFlow::retry(std::string job_id) {
    auto self = shared_from_this();
    auto record = deps_.pipeline->get_record(job_id);
    if (!record) co_return std::unexpected(msg("unknown training job " + job_id));
    const auto status = record->view.status;
    if (status != TrainingJobStatus::AwaitingUpload && status != TrainingJobStatus::Uploading)
        co_return std::unexpected(msg("only a training awaiting upload can retry its upload"));
    if (!consent_allows(*record)) co_return std::unexpected(TrainingError::no_consent());
    auto requeue = update(job_id, [](TrainingJobRecord& r) {
        auto* s = stage_of(r, TrainingStageName::Upload);
        if (s != nullptr && s->status == TrainingStageStatus::Failed) {
            s->status = TrainingStageStatus::Queued;
            s->error.reset();
        }
    });
    auto requeued = co_await std::move(requeue);
    if (!requeued) co_return requeued;
    if (!begin_run(job_id)) co_return TrainingResult<void>{};
    auto run = process_inner(job_id);
    auto outcome = co_await std::move(run);
    finish_run(job_id);
    co_return outcome;
}

asio::awaitable<TrainingResult<void>> UploadFlow::upload_stage(TrainingJobRecord record,
                                                               bool skip) {
    const std::string id = record.view.id;
    if (skip) {
        auto again =
            update(id, [](TrainingJobRecord& r) { r.view.status = TrainingJobStatus::Uploading; });
        co_return co_await std::move(again);
    }
    auto start = update(id, [](TrainingJobRecord& r) {
        r.view.status = TrainingJobStatus::Uploading;
        r.view.error.reset();
    });
    auto started = co_await std::move(start);
    if (!started) co_return started;
    auto activate = set_stage(
        id, TrainingStageName::Upload,
        StagePatch{.detail = std::string(kUploading), .status = TrainingStageStatus::Active});
    auto active = co_await std::move(activate);
    if (!active) co_return active;

    auto listing = files_for(record);
    auto files = co_await std::move(listing);
    if (!files) co_return std::unexpected(std::move(files.error()));
    auto fetching = claim_token(record);
    auto token = co_await std::move(fetching);
    if (!token) co_return std::unexpected(std::move(token.error()));

    auto sending = upload_parts(record, *files, *token);
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
    auto committing = commit(record, *files, *token);
    auto committed = co_await std::move(committing);
    if (!committed) co_return committed;

    auto finish = set_stage(id, TrainingStageName::Upload,
                            StagePatch{.percent = 100, .status = TrainingStageStatus::Done});
    auto finished = co_await std::move(finish);
    if (!finished) co_return finished;
    auto pending = update(id, [](TrainingJobRecord& r) { r.view.server_status = "pending"; });
    co_return co_await std::move(pending);
}

asio::awaitable<TrainingResult<std::vector<UploadFile>>>
UploadFlow::files_for(const TrainingJobRecord& record) {
    const std::filesystem::path output = std::filesystem::path(record.scratch_dir) / "output";
    std::vector<UploadFile> files;
    for (const auto& a : record.view.artifacts) {
        if (!is_plain_file_name(a.file_name))
            co_return std::unexpected(msg("invalid artifact file name " + a.file_name));
        files.push_back({a.file_name, output / a.file_name, a.sha256, a.bytes});
    }
    const auto metadata = output / "metadata.json";
    auto hashing = deps_.hasher->hash_file(metadata);
    auto hashed = co_await std::move(hashing);
    if (!hashed) {
        if (const auto* io = hashed.error().io())
            co_return std::unexpected(TrainingError::io(io->error));
        co_return std::unexpected(msg(hashed.error().display()));
    }
    files.push_back({"metadata.json", metadata, hashed->digest, hashed->bytes});
    co_return files;
}

asio::awaitable<TrainingResult<store_keys::ClaimToken>>
UploadFlow::claim_token(const TrainingJobRecord& record) {
    const std::string training_id = record.view.training_id;
    if (!deps_.secrets) co_return std::unexpected(msg(std::string(kNoToken)));
    auto loading = claim_secret::load(deps_.secrets, training_id);
    auto stored = co_await std::move(loading);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (*stored) co_return std::move(**stored);
    // A document written before tokens moved to the secret store: move the token there now,
    // and drop it from memory once it is kept.
    if (record.claim_token.found.empty()) co_return std::unexpected(msg(std::string(kNoToken)));
    store_keys::ClaimToken token = record.claim_token.found;
    auto keeping = claim_secret::keep(deps_.secrets, training_id, token);
    auto kept = co_await std::move(keeping);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    auto drop = update(record.view.id, [](TrainingJobRecord& r) {
        r.claim_token.found = store_keys::ClaimToken();
    });
    auto dropped = co_await std::move(drop);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    co_return token;
}

asio::awaitable<TrainingResult<void>>
UploadFlow::upload_parts(const TrainingJobRecord& record, const std::vector<UploadFile>& files,
                         const store_keys::ClaimToken& token) {
    const std::string id = record.view.id;
    std::uint64_t total = 0;
    for (const auto& f : files)
        total += f.bytes;
    std::uint64_t done = 0;
    std::optional<quarn_json::Object> uploaded;
    if (auto fresh = deps_.pipeline->get_record(id)) uploaded = fresh->uploaded_parts;

    for (const auto& f : files) {
        const std::uint64_t n = parts_of(f.bytes);
        const auto accepted = accepted_parts(uploaded, f.name);
        done += accepted.size() * kPartBytes;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (accepted.contains(i)) continue;
            const std::uint64_t offset = i * kPartBytes;
            const std::uint64_t length =
                offset >= f.bytes ? 0 : std::min<std::uint64_t>(kPartBytes, f.bytes - offset);
            auto reading = deps_.host->read_slice(f.path, offset, length);
            auto bytes = co_await std::move(reading);
            if (!bytes) co_return std::unexpected(std::move(bytes.error()));
            if (bytes->size() != length)
                co_return std::unexpected(msg("short read uploading " + f.name));
            const std::string digest = quarn_storage::hash::sha256_hex(std::string_view(*bytes));

            ServiceRequest request;
            request.method = remote::Method::Post;
            request.headers = {{"Content-Type", "application/octet-stream"},
                               {"X-Quarn-Claim", std::string(token.reveal())}};
            request.body = remote::RequestBody{remote::RequestBody::Bytes{std::move(*bytes)}};
            std::string path = "upload.php?id=" + encode_uri_component(record.view.training_id) +
                               "&file=" + encode_uri_component(f.name) +
                               "&part=" + std::to_string(i) + "&parts=" + std::to_string(n) +
                               "&sha256=" + digest;
            auto asking = deps_.remote->request(std::move(path), std::move(request));
            auto answer = co_await std::move(asking);
            if (!answer) co_return std::unexpected(std::move(answer.error()));
            if (!is_ok(answer->json)) co_return std::unexpected(msg(error_text(*answer, "upload")));

            auto note = update(id, [name = f.name, i](TrainingJobRecord& r) {
                if (!r.uploaded_parts) r.uploaded_parts.emplace();
                if (!r.uploaded_parts->contains(name))
                    r.uploaded_parts->emplace(name, quarn_json::Array());
                quarn_json::Value& list = r.uploaded_parts->at(name);
                if (!list.is_array()) return;
                auto& a = list.get_array();
                const bool listed =
                    std::any_of(a.begin(), a.end(), [&](const quarn_json::Value& v) {
                        return (v.is_uint64() && v.get_uint64() == i) ||
                               (v.is_int64() && v.get_int64() >= 0 &&
                                static_cast<std::uint64_t>(v.get_int64()) == i);
                    });
                if (!listed) a.emplace_back(i);
            });
            auto noted = co_await std::move(note);
            if (!noted) co_return noted;
            done += length;
            const double percent =
                total == 0 ? 0.0
                           : std::min(99.0, std::floor(static_cast<double>(done) /
                                                       static_cast<double>(total) * 100.0));
            auto show =
                set_stage(id, TrainingStageName::Upload,
                          StagePatch{.percent = percent,
                                     .detail = fmt::format("Uploading {} \u2014 part {} of {}",
                                                           f.name, i + 1, n)});
            auto shown = co_await std::move(show);
            if (!shown) co_return shown;
            quarn_contract::training::TrainingProgressEvent event;
            event.job_id = id;
            event.stage = TrainingStageName::Upload;
            event.percent = quarn_json::Finite::clamp(percent, 0, 100);
            event.detail = "Uploading " + f.name;
            deps_.host->emit_progress(std::move(event));
        }
    }
    co_return TrainingResult<void>{};
}

asio::awaitable<TrainingResult<void>> UploadFlow::commit(const TrainingJobRecord& record,
                                                         const std::vector<UploadFile>& files,
                                                         const store_keys::ClaimToken& token) {
    quarn_json::Array list;
    for (const auto& f : files) {
        quarn_json::Object o;
        o["name"] = f.name;
        o["bytes"] = f.bytes;
        o["sha256"] = f.sha256;
        o["parts"] = parts_of(f.bytes);
        list.emplace_back(std::move(o));
    }
    quarn_json::Object manifest;
    manifest["files"] = std::move(list);
    quarn_json::Object body;
    body["trainingId"] = record.view.training_id;
    body["claimToken"] = std::string(token.reveal());
    body["manifest"] = std::move(manifest);
    auto asking = deps_.remote->request("commit.php", ServiceRequest::post_json(std::move(body)));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (is_ok(answer->json)) co_return TrainingResult<void>{};
    std::string message = error_text(*answer, "commit");
    if (answer->status == 409 && message.find("missing parts") != std::string::npos) {
        auto clear = update(record.view.id,
                            [](TrainingJobRecord& r) { r.uploaded_parts = quarn_json::Object(); });
        auto cleared = co_await std::move(clear);
        if (!cleared) co_return cleared;
    }
    co_return std::unexpected(msg(std::move(message)));
}

asio::awaitable<TrainingResult<void>> UploadFlow::pulldown_stage(TrainingJobRecord record) {
    auto polling = poll_until_settled(record);
    auto settled = co_await std::move(polling);
    if (!settled) co_return settled;
    auto pulling = pulldown(record);
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return pulled;
    auto finish = set_stage(record.view.id, TrainingStageName::Pulldown,
                            StagePatch{.percent = 100, .status = TrainingStageStatus::Done});
    auto finished = co_await std::move(finish);
    if (!finished) co_return finished;
    auto live = update(record.view.id, [](TrainingJobRecord& r) {
        r.view.status = TrainingJobStatus::Live;
        r.view.error.reset();
    });
    co_return co_await std::move(live);
}

asio::awaitable<TrainingResult<void>>
UploadFlow::poll_until_settled(const TrainingJobRecord& record) {
    const std::string path = "status.php?id=" + encode_uri_component(record.view.training_id);
    for (std::uint64_t asked = 1;; ++asked) {
        auto asking = deps_.remote->request(path, ServiceRequest{});
        auto answer = co_await std::move(asking);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (is_ok(answer->json)) {
            const quarn_json::Value* s = nullish(answer->json, "status");
            std::string status =
                s == nullptr ? std::string() : quarn_contract::jsstr::js_string(*s);
            auto note = update(record.view.id,
                               [status](TrainingJobRecord& r) { r.view.server_status = status; });
            auto noted = co_await std::move(note);
            if (!noted) co_return noted;
            if (status == "live") co_return TrainingResult<void>{};
            if (status == "rejected" || status == "flagged" || status == "removed") {
                const quarn_json::Value* reason = answer->json.if_contains("reason");
                co_return std::unexpected(TrainingError::rejected(
                    reason != nullptr && reason->is_string() ? std::string(reason->get_string())
                                                             : status));
            }
        } else if (answer->status == 404) {
            co_return std::unexpected(TrainingError::rejected(std::string(kGone)));
        }
        // A review still open after this many queries ends the run as a passing failure; the
        // job stays uploading and the next start (or a retry) asks again.
        if (asked >= max_polls_)
            co_return std::unexpected(
                msg("the community library has not published this training yet"));
        auto wait = set_stage(record.view.id, TrainingStageName::Pulldown,
                              StagePatch{.detail = std::string(kWaitingToPublish)});
        auto waiting = co_await std::move(wait);
        if (!waiting) co_return waiting;
        auto sleeping = deps_.sleep(poll_ms_);
        co_await std::move(sleeping);
    }
}

asio::awaitable<TrainingResult<void>> UploadFlow::pulldown(const TrainingJobRecord& record) {
    auto show = set_stage(record.view.id, TrainingStageName::Pulldown,
                          StagePatch{.percent = 50, .detail = std::string(kDownloading)});
    auto shown = co_await std::move(show);
    if (!shown) co_return shown;
    auto making = deps_.host->temp_dir();
    auto dir = co_await std::move(making);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    auto filling = pulldown_into(record, *dir);
    auto outcome = co_await std::move(filling);
    auto removing = deps_.host->remove_temp(*dir);
    (void)co_await std::move(removing);
    co_return outcome;
}

asio::awaitable<TrainingResult<void>> UploadFlow::pulldown_into(const TrainingJobRecord& record,
                                                                const std::filesystem::path& dir) {
    const auto& v = record.view;
    for (std::size_t k = 0; k < v.artifacts.size(); ++k) {
        const auto& a = v.artifacts[k];
        if (!is_plain_file_name(a.file_name))
            co_return std::unexpected(msg("invalid artifact file name " + a.file_name));
        const std::string url = download_base_ + "trainings/" + v.training_id + "/v" +
                                std::to_string(v.version) + "/" + a.file_name;
        const auto target = dir / a.file_name;
        auto fetching = deps_.host->download(DownloadSource{url, a.sha256, a.bytes}, target);
        auto got = co_await std::move(fetching);
        if (!got) co_return got;
        quarn_contract::adapters::AdapterImportDisclosure d;
        d.details.display_name = names::artifact_display_name(record, k);
        d.details.source_url = url;
        d.details.claimed_base_model = "ACE-Step 1.5";
        d.details.origin = quarn_contract::adapters::AdapterOrigin::Yours;
        d.details.training_id = v.training_id;
        d.details.visibility = quarn_contract::adapters::AdapterVisibility::Community;
        d.details.training_version = v.version;
        d.acknowledged_at = deps_.clock();
        auto importing = deps_.host->register_adapter(target, std::move(d));
        auto registered = co_await std::move(importing);
        if (!registered) co_return registered;
    }
    co_return TrainingResult<void>{};
}

} // namespace quarn_training::upload_flow
