#include "quarn_training/job_actions.hpp"

#include "quarn_training/claim_secret.hpp"
#include "quarn_training/names.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/remote.hpp"
#include "quarn_training/util.hpp"

#include "quarn_storage/confine.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <system_error>
#include <variant>

namespace quarn_training::job_actions {

namespace {

namespace fs = std::filesystem;
using error::TrainingError;
using quarn_contract::training::TrainingJobStatus;
using quarn_contract::training::TrainingVisibility;

boost::asio::awaitable<TrainingResult<TrainingReserveResult>> reserve_private(Service service,
                                                                              std::string name) {
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    std::vector<std::string> job_names;
    for (const auto& job : pipeline.list())
        job_names.push_back(job.name);
    auto names_op = service->adapters()->style_names();
    auto styles = co_await std::move(names_op);
    if (!styles) co_return std::unexpected(std::move(styles.error()));
    auto result = names::check_private_name(name, job_names, *styles);
    if (result.available && result.training_id)
        service->reserve(*result.training_id, {store_keys::ClaimToken(), false});
    co_return result;
}

} // namespace

boost::asio::awaitable<TrainingResult<TrainingReserveResult>>
reserve_name(Service service, std::string name, std::vector<TrainingCategory> categories) {
    if (!service->current_training_visibility()) {
        auto op = reserve_private(service, std::move(name));
        co_return co_await std::move(op);
    }
    if (!quarn_contract::training::is_valid_training_name(name))
        co_return TrainingReserveResult::refused(
            TrainingVisibility::Community,
            std::string(quarn_contract::training::kTrainingNameRule));
    const auto& host = service->host();
    auto op =
        remote::reserve_training_name(*service->remote(), std::move(name), std::move(categories),
                                      host->install_id(), host->app_version());
    auto outcome = co_await std::move(op);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (const auto* taken = std::get_if<remote::Taken>(&*outcome))
        co_return TrainingReserveResult::refused(TrainingVisibility::Community, taken->message);
    auto& reserved = std::get<remote::Reserved>(*outcome).reservation;
    service->reserve(reserved.training_id, {reserved.claim_token, true});
    co_return TrainingReserveResult::reserved(TrainingVisibility::Community, reserved.training_id,
                                              reserved.version);
}

boost::asio::awaitable<TrainingResult<TrainingJobView>> start(Service service,
                                                              TrainingStartInput input) {
    auto folder = service->folder(input.folder_token);
    if (!folder) co_return std::unexpected(TrainingError::msg(std::string(kSelectionExpired)));
    auto reservation = service->reservation(input.training_id);
    if (!reservation) co_return std::unexpected(TrainingError::msg(std::string(kClaimExpired)));
    if (!input.rights_attested || (reservation->is_public && !input.public_upload_acknowledged))
        co_return std::unexpected(TrainingError::msg(std::string(kAcknowledgements)));
    auto preflight_op = service->preflight(folder->track_count);
    auto report = co_await std::move(preflight_op);
    if (!report.ok) co_return std::unexpected(TrainingError::msg(std::string(kPreflightFailing)));
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);

    const fs::path work = service->host()->scratch_root() / input.training_id;
    std::error_code made;
    fs::create_directories(work, made);
    if (made) co_return std::unexpected(TrainingError::msg(made.message()));
    const std::int64_t now = util::system_now();
    auto vram_op = service->host()->vram_total_mb();
    const auto vram = co_await std::move(vram_op);

    store::TrainingJobRecord record;
    auto& view = record.view;
    view.id = pipeline::job_id_at(now);
    view.name = input.name;
    view.training_id = input.training_id;
    view.version = input.version;
    view.categories = input.categories;
    view.visibility =
        reservation->is_public ? TrainingVisibility::Community : TrainingVisibility::Private;
    view.consent.rights_attested_at = now;
    if (reservation->is_public) view.consent.public_upload_acknowledged_at = now;
    view.stages = pipeline::stage_plan(view.categories, reservation->is_public);
    view.status = TrainingJobStatus::Running;
    view.advanced = input.advanced;
    view.created_at = view.updated_at = now;
    record.folder_path = quarn_storage::utf8::lossy(folder->folder.native());
    record.scratch_dir = quarn_storage::utf8::lossy(work.native());
    record.vram_total_mb = store_keys::RecordedVram::reported(vram);

    // Kept before the job exists, so the upload never finds the token missing.
    if (reservation->is_public) {
        auto keep_op =
            claim_secret::keep(service->secrets(), input.training_id, reservation->claim_token);
        auto kept = co_await std::move(keep_op);
        if (!kept) co_return std::unexpected(std::move(kept.error()));
    }
    auto start_op = pipeline.start(std::move(record));
    auto started = co_await std::move(start_op);
    if (!started) co_return std::unexpected(std::move(started.error()));
    service->forget_reservation(input.training_id);
    service->forget_folder(input.folder_token);
    co_return std::move(*started);
}

boost::asio::awaitable<TrainingResult<void>> delete_job(Service service, std::string id) {
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    auto removing = pipeline.remove(std::move(id));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    const auto& record = *removed;
    if (!record) co_return TrainingResult<void>{};
    if (record->view.visibility != TrainingVisibility::Private &&
        !record->view.training_id.empty()) {
        auto forget_op = claim_secret::forget(service->secrets(), record->view.training_id);
        (void)co_await std::move(forget_op);
    }
    const fs::path work(record->scratch_dir);
    if (work_folder_within(service->host()->scratch_root(), work)) {
        (void)quarn_storage::tree::remove_tree(work); // links inside go, never what they name
    }
    co_return TrainingResult<void>{};
}

bool work_folder_within(const fs::path& root, const fs::path& folder) {
    fs::path base = root.lexically_normal();
    const fs::path target = folder.lexically_normal();
    if (!base.is_absolute() || !target.is_absolute()) return false;
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break; // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    std::string below;
    for (; t != target.end(); ++t) {
        const std::string piece = t->string();
        if (piece.empty()) continue;
        if (piece == "." || piece == "..") return false;
        if (!below.empty()) below += '/';
        below += piece;
    }
    if (below.empty()) return false;
    // Opened from the root's parent, so that the root itself is no link either, then down to the
    // folder without following any link on the way or at the end.
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    std::string rel = below;
    fs::path start = base;
    if (base.has_filename()) {
        rel = base.filename().string() + "/" + below;
        start = base.parent_path();
    }
    auto from = quarn_storage::confine::open_root(start);
    if (!from) return false;
    return quarn_storage::confine::open_dir_beneath(from->get(), rel).has_value();
}

} // namespace quarn_training::job_actions
