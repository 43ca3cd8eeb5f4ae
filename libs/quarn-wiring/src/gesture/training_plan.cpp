#include "quarn_core/wiring/gesture/training_plan.hpp"

#include "dialog_support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/training.hpp"
#include "quarn_jobs/gesture/training_scan.hpp"

namespace quarn_core::wiring::gesture::training {

std::expected<std::shared_ptr<quarn_training::service::TrainingService>, quarn_json::Value>
service(const Ctx& ctx) {
    const auto* handle = dialogs::detail::track_library(ctx);
    if (!handle) return std::unexpected(dialogs::detail::no_library());
    auto training = handle->training ? handle->training->get() : nullptr;
    if (!training) return std::unexpected(failed("training is not initialized"));
    return training;
}

Planned plan(const Ctx& ctx) {
    auto training = service(ctx);
    if (!training) return Planned::answer(std::move(training.error()));
    quarn_json::Object spec;
    spec.emplace("title", "Choose a folder of your songs");
    spec.emplace("filters", quarn_json::Array());
    return Planned::gesture(
        Kind::PickFolder, quarn_json::Value(std::move(spec)),
        channels::Work{channels::Work::Dialog{dialogs::Work{dialogs::TrainingFolder{}}}});
}

boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, std::vector<std::string> paths) {
    auto service = training::service(ctx);
    if (!service) co_return std::move(service.error());
    auto scan = quarn_core::host::training::folder_scan(*service);
    auto op = quarn_jobs::gesture::training::scan_folder(std::move(scan), std::move(paths));
    co_return co_await std::move(op);
}

} // namespace quarn_core::wiring::gesture::training
