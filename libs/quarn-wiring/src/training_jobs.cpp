#include "quarn_core/wiring/training_jobs.hpp"

#include "quarn_core/wiring/track_library.hpp"

#include "quarn_contract/training.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training/names.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/remote.hpp"
#include "quarn_training/service.hpp"
#include "quarn_training/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <variant>

namespace quarn_core::wiring::training_jobs {

namespace {

namespace fs = std::filesystem;
using quarn_contract::training::TrainingCategory;
using quarn_contract::training::TrainingJobStatus;
using quarn_contract::training::TrainingReserveResult;
using quarn_contract::training::TrainingStartInput;
using quarn_contract::training::TrainingVisibility;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using quarn_training::service::TrainingService;
using Service = std::shared_ptr<TrainingService>;

constexpr std::string_view kSelectionExpired =
    "Pick the song folder again — the selection expired.";
constexpr std::string_view kClaimExpired = "Reserve the training name again — the claim expired.";
constexpr std::string_view kAcknowledgements =
    "The training acknowledgements are required before anything runs.";
constexpr std::string_view kPreflightFailing =
    "The hardware preflight is failing; fix its rows first.";
constexpr std::string_view kActiveNotDeletable = "cancel the training before deleting it";

HandlerError error(std::string text) {
    return HandlerError(std::move(text));
}
HandlerError error(const quarn_training::error::TrainingError& e) {
    return HandlerError(e.display());
}

// The start input as an object, or as an array of its eight members in order.
std::optional<TrainingStartInput> read_start_input(const Value& value) {
    static constexpr std::array<std::string_view, 8> kMembers{
        "folderToken",    "name",       "trainingId",
        "version",        "categories", "publicUploadAcknowledged",
        "rightsAttested", "advanced"};
    Value object;
    if (value.is_object()) {
        object = value;
    } else if (const auto* array = value.if_array()) {
        quarn_json::Object o;
        for (std::size_t i = 0; i < kMembers.size() && i < array->size(); ++i)
            o[kMembers[i]] = (*array)[i];
        object = std::move(o);
    } else {
        return std::nullopt;
    }
    auto input = quarn_json::from_value<TrainingStartInput>(object);
    if (!input) return std::nullopt;
    return std::move(*input);
}

HandlerResult view_value(
    const quarn_training::error::TrainingResult<quarn_contract::training::TrainingJobView>& view) {
    if (!view) return std::unexpected(error(view.error()));
    return quarn_json::to_value(*view);
}

// ---- The channels ------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> preflight(Service service, Args) {
    auto op = service->preflight(std::nullopt);
    auto report = co_await std::move(op);
    co_return quarn_json::to_value(report);
}

boost::asio::awaitable<HandlerResult> visibility(Service service, Args) {
    co_return Value(service->current_training_visibility() ? "community" : "private");
}

boost::asio::awaitable<HandlerResult> reserve_private(Service service, std::string name) {
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    std::vector<std::string> job_names;
    for (const auto& job : pipeline.list())
        job_names.push_back(job.name);
    auto names_op = service->adapters()->style_names();
    auto styles = co_await std::move(names_op);
    if (!styles) co_return std::unexpected(error(styles.error()));
    auto result = quarn_training::names::check_private_name(name, job_names, *styles);
    if (result.available && result.training_id)
        service->reserve(*result.training_id, {quarn_training::store_keys::ClaimToken(), false});
    co_return quarn_json::to_value(result);
}

boost::asio::awaitable<HandlerResult> reserve_name(Service service, Args args) {
    auto name_read = args.arg<std::string>(0, "name");
    if (!name_read) co_return std::unexpected(std::move(name_read.error()));
    std::string name = std::move(*name_read);
    std::vector<TrainingCategory> categories;
    if (service->current_training_visibility()) {
        auto read = args.arg<std::vector<TrainingCategory>>(1, "training categories");
        if (!read) co_return std::unexpected(std::move(read.error()));
        categories = std::move(*read);
    }
    if (!service->current_training_visibility()) {
        auto op = reserve_private(service, std::move(name));
        co_return co_await std::move(op);
    }
    if (!quarn_contract::training::is_valid_training_name(name))
        co_return quarn_json::to_value(TrainingReserveResult::refused(
            TrainingVisibility::Community,
            std::string(quarn_contract::training::kTrainingNameRule)));
    const auto& host = service->host();
    auto op = quarn_training::remote::reserve_training_name(
        *service->remote(), std::move(name), std::move(categories), host->install_id(),
        host->app_version());
    auto outcome = co_await std::move(op);
    if (!outcome) co_return std::unexpected(error(outcome.error()));
    if (const auto* taken = std::get_if<quarn_training::remote::Taken>(&*outcome))
        co_return quarn_json::to_value(
            TrainingReserveResult::refused(TrainingVisibility::Community, taken->message));
    auto& reserved = std::get<quarn_training::remote::Reserved>(*outcome).reservation;
    service->reserve(reserved.training_id, {reserved.claim_token, true});
    co_return quarn_json::to_value(TrainingReserveResult::reserved(
        TrainingVisibility::Community, reserved.training_id, reserved.version));
}

boost::asio::awaitable<HandlerResult> start(Service service, Args args) {
    auto input = read_start_input(args.at(0));
    if (!input) co_return std::unexpected(quarn_core::registry::Args::invalid("training input"));
    auto folder = service->folder(input->folder_token);
    if (!folder) co_return std::unexpected(error(std::string(kSelectionExpired)));
    auto reservation = service->reservation(input->training_id);
    if (!reservation) co_return std::unexpected(error(std::string(kClaimExpired)));
    if (!input->rights_attested || (reservation->is_public && !input->public_upload_acknowledged))
        co_return std::unexpected(error(std::string(kAcknowledgements)));
    auto preflight_op = service->preflight(folder->track_count);
    auto report = co_await std::move(preflight_op);
    if (!report.ok) co_return std::unexpected(error(std::string(kPreflightFailing)));
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);

    const fs::path work = service->host()->scratch_root() / input->training_id;
    std::error_code made;
    fs::create_directories(work, made);
    if (made) co_return std::unexpected(error(made.message()));
    const std::int64_t now = quarn_training::util::system_now();
    auto vram_op = service->host()->vram_total_mb();
    const auto vram = co_await std::move(vram_op);

    quarn_training::store::TrainingJobRecord record;
    auto& view = record.view;
    view.id = quarn_training::pipeline::job_id_at(now);
    view.name = input->name;
    view.training_id = input->training_id;
    view.version = input->version;
    view.categories = input->categories;
    view.visibility =
        reservation->is_public ? TrainingVisibility::Community : TrainingVisibility::Private;
    view.consent.rights_attested_at = now;
    if (reservation->is_public) view.consent.public_upload_acknowledged_at = now;
    view.stages = quarn_training::pipeline::stage_plan(view.categories, reservation->is_public);
    view.status = TrainingJobStatus::Running;
    view.advanced = input->advanced;
    view.created_at = view.updated_at = now;
    record.folder_path = quarn_storage::utf8::lossy(folder->folder.native());
    record.scratch_dir = quarn_storage::utf8::lossy(work.native());
    record.vram_total_mb = quarn_training::store_keys::RecordedVram::reported(vram);

    // A community training's claim token lives in the secret store, never in "jobs.json"; it is
    // kept before the job exists, so the upload never finds it missing.
    if (reservation->is_public) {
        auto keep_op = quarn_training::claim_secret::keep(service->secrets(), input->training_id,
                                                          reservation->claim_token);
        auto kept = co_await std::move(keep_op);
        if (!kept) co_return std::unexpected(error(kept.error()));
    }
    auto start_op = pipeline.start(std::move(record));
    auto started = co_await std::move(start_op);
    if (!started) co_return std::unexpected(error(started.error()));
    service->forget_reservation(input->training_id);
    service->forget_folder(input->folder_token);
    co_return quarn_json::to_value(*started);
}

boost::asio::awaitable<HandlerResult> list(Service service, Args) {
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    co_return quarn_json::to_value(pipeline.list());
}

boost::asio::awaitable<HandlerResult> cancel(Service service, Args args) {
    auto id = args.arg<std::string>(0, "jobId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    auto cancelled = pipeline.cancel(*id);
    if (!cancelled) co_return std::unexpected(error(cancelled.error()));
    co_return Value(nullptr);
}

boost::asio::awaitable<HandlerResult> resume(Service service, Args args) {
    auto id = args.arg<std::string>(0, "jobId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    auto op = pipeline.resume(std::move(*id));
    co_return view_value(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> delete_job(Service service, Args args) {
    auto id_read = args.arg<std::string>(0, "jobId");
    if (!id_read) co_return std::unexpected(std::move(id_read.error()));
    const std::string id = std::move(*id_read);
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    const auto record = pipeline.get_record(id);
    const auto& inner = pipeline.inner();
    {
        auto locked = inner->state();
        if (locked.state.active && locked.state.active->id == id)
            co_return std::unexpected(error(std::string(kActiveNotDeletable)));
        std::erase_if(locked.state.jobs, [&](const auto& job) { return job.view.id == id; });
        locked.state.unsaved.erase(id);
    }
    // The document is saved before any file goes, so a crash in between never leaves a job
    // whose folder is gone.
    inner->emit_jobs();
    auto save_op = inner->save();
    co_await std::move(save_op);
    if (!record) co_return Value(nullptr);
    if (record->view.visibility != TrainingVisibility::Private &&
        !record->view.training_id.empty()) {
        auto forget_op =
            quarn_training::claim_secret::forget(service->secrets(), record->view.training_id);
        (void)co_await std::move(forget_op);
    }
    const fs::path work(record->scratch_dir);
    if (work_folder_within(service->host()->scratch_root(), work)) {
        (void)quarn_storage::tree::remove_tree(work); // links inside go, never what they name
    }
    co_return Value(nullptr);
}

boost::asio::awaitable<HandlerResult> retry_upload(Service service, Args args) {
    auto id = args.arg<std::string>(0, "jobId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto open = service->pipeline();
    (void)co_await std::move(open);
    auto op = service->upload()->retry(std::move(*id));
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(error(done.error()));
    co_return Value(nullptr);
}

using Body = boost::asio::awaitable<HandlerResult> (*)(Service, Args);

struct Channel {
    std::string_view name;
    Body body;
};

constexpr Channel kChannels[] = {
    {"training:preflight", &preflight},
    {"training:visibility", &visibility},
    {"training:reserveName", &reserve_name},
    {"training:start", &start},
    {"training:list", &list},
    {"training:cancel", &cancel},
    {"training:resume", &resume},
    {"training:deleteJob", &delete_job},
    {"training:retryUpload", &retry_upload},
};

boost::asio::awaitable<HandlerResult> run(track_library::TrackLibrary library, Body body,
                                          Args args) {
    Service service = library.training_slot->get();
    if (!service) co_return std::unexpected(error(std::string(kNotInitialized)));
    auto op = body(std::move(service), std::move(args));
    co_return co_await std::move(op);
}

} // namespace

bool work_folder_within(const fs::path& root, const fs::path& folder) {
    const fs::path base = root.lexically_normal();
    const fs::path target = folder.lexically_normal();
    if (!base.is_absolute() || !target.is_absolute()) return false;
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break; // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    std::vector<std::string> below;
    for (; t != target.end(); ++t) {
        const std::string piece = t->string();
        if (piece.empty()) continue;
        if (piece == "." || piece == "..") return false;
        below.push_back(piece);
    }
    if (below.empty()) return false;
    // Walk down from the root, refusing any link on the way and at the end.
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < below.size(); ++i) {
        struct stat st {};
        if (::fstatat(dir, below[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            ok = false;
            break;
        }
        const int next =
            ::openat(dir, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (dir < 0) ok = false;
    }
    if (dir >= 0) ::close(dir);
    return ok;
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    const auto library = track_library::TrackLibrary::of_host(*deps.track_library);
    for (const auto& channel : kChannels) {
        auto registered = registry.register_handler(
            channel.name, [library, body = channel.body](CallContext, Args args) {
                return run(library, body, std::move(args));
            });
        if (!registered) return registered;
    }
    return {};
}

} // namespace quarn_core::wiring::training_jobs
