#include "quarn_core/wiring/training_jobs.hpp"

#include "quarn_core/wiring/track_library.hpp"

#include "quarn_contract/training.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_training/job_actions.hpp"
#include "quarn_training/service.hpp"

#include <array>
#include <type_traits>

namespace quarn_core::wiring::training_jobs {

namespace {

using quarn_contract::training::TrainingCategory;
using quarn_contract::training::TrainingStartInput;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using quarn_training::service::TrainingService;
using Service = std::shared_ptr<TrainingService>;
namespace jobs = quarn_training::job_actions;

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

// The value as the reply, null for none, or the error's text.
template <class T> HandlerResult reply(const quarn_training::error::TrainingResult<T>& result) {
    if (!result) return std::unexpected(error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return Value(nullptr);
    } else {
        return quarn_json::to_value(*result);
    }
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

boost::asio::awaitable<HandlerResult> reserve_name(Service service, Args args) {
    auto name = args.arg<std::string>(0, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    std::vector<TrainingCategory> categories;
    if (service->current_training_visibility()) {
        auto read = args.arg<std::vector<TrainingCategory>>(1, "training categories");
        if (!read) co_return std::unexpected(std::move(read.error()));
        categories = std::move(*read);
    }
    auto op = jobs::reserve_name(std::move(service), std::move(*name), std::move(categories));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> start(Service service, Args args) {
    auto input = read_start_input(args.at(0));
    if (!input) co_return std::unexpected(quarn_core::registry::Args::invalid("training input"));
    auto op = jobs::start(std::move(service), std::move(*input));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> list(Service service, Args) {
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    co_return quarn_json::to_value(pipeline.list());
}

// A job id is the renderer's String() of the argument where an id that names no job is refused
// ("that training is not running", "unknown training job null"); a deletion of no job answers
// null, so there anything but a text is "jobId is invalid".
boost::asio::awaitable<HandlerResult> cancel(Service service, Args args) {
    const std::string id = track_library::renderer_text(args.at(0));
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    co_return reply(pipeline.cancel(id));
}

boost::asio::awaitable<HandlerResult> resume(Service service, Args args) {
    std::string id = track_library::renderer_text(args.at(0));
    auto open = service->pipeline();
    auto pipeline = co_await std::move(open);
    auto op = pipeline.resume(std::move(id));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> delete_job(Service service, Args args) {
    auto id = args.arg<std::string>(0, "jobId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto op = jobs::delete_job(std::move(service), std::move(*id));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> retry_upload(Service service, Args args) {
    std::string id = track_library::renderer_text(args.at(0));
    auto open = service->pipeline();
    (void)co_await std::move(open);
    auto op = service->upload()->retry(std::move(id));
    co_return reply(co_await std::move(op));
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
