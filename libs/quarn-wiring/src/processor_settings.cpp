#include "quarn_core/wiring/processor_settings.hpp"

#include "processor_calls.hpp"
#include "quarn_core/wiring/processors.hpp"

#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::processor_settings {

namespace {

namespace calls = processors::calls;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

HandlerError not_initialized() {
    return HandlerError(std::string(processors::kHostNotInitialized));
}

template <class T> HandlerResult reply(quarn_processors::errors::Result<T> result) {
    if (!result) return std::unexpected(HandlerError(result.error().display()));
    return quarn_json::to_value(*result);
}

boost::asio::awaitable<HandlerResult> detail(calls::Slot slot, Args args) {
    auto id = args.arg<std::string>(0, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    auto found = host->provider_detail(*id);
    if (!found) co_return std::unexpected(HandlerError(found.error().display()));
    if (!*found) co_return Value(nullptr);
    co_return quarn_json::to_value(**found);
}

boost::asio::awaitable<HandlerResult> set_default(calls::Slot slot, Args args) {
    const auto capability = calls::capability(args.at(0));
    if (!capability) co_return std::unexpected(Args::invalid("capability"));
    const Value& choice = args.at(1);
    const bool chosen = track_library::truthy(choice);
    // Only a non-empty text names a provider; any other truthy value names none that exists.
    if (chosen && !choice.is_string())
        co_return std::unexpected(HandlerError(std::string(kUnavailableForCapability)));
    std::optional<std::string> provider;
    if (chosen) provider = std::string(choice.get_string());
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    auto op = host->set_default(*capability, std::move(provider));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> acknowledge(calls::Slot slot, Args args) {
    auto id = args.arg<std::string>(0, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    auto op = host->acknowledge(std::move(*id));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> benchmarks(calls::Slot slot, Args) {
    const auto host = calls::host_of(slot);
    if (!host) co_return Value(quarn_json::Array{});
    co_return reply(host->benchmarks());
}

boost::asio::awaitable<HandlerResult> benchmark(calls::Slot slot, Args args) {
    auto track = args.arg<std::string>(0, "trackId");
    if (!track) co_return std::unexpected(std::move(track.error()));
    // None given (or null) is no ids; anything but an array of texts is refused.
    auto providers = args.opt<std::vector<std::string>>(1, "providerIds");
    if (!providers) co_return std::unexpected(std::move(providers.error()));
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    auto op =
        host->queue_benchmark(std::move(*track), providers->value_or(std::vector<std::string>{}));
    co_return reply(co_await std::move(op));
}

using Body = boost::asio::awaitable<HandlerResult> (*)(calls::Slot, Args);

struct Channel {
    std::string_view name;
    Body body;
};

constexpr Channel kChannels[] = {
    {"processors:detail", &detail},           {"processors:set-default", &set_default},
    {"processors:acknowledge", &acknowledge}, {"processors:benchmarks", &benchmarks},
    {"processors:benchmark", &benchmark},
};

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    const calls::Slot slot = deps.track_library->processors;
    for (const auto& channel : kChannels) {
        auto registered = registry.register_handler(
            channel.name, [slot, body = channel.body](CallContext, Args args) {
                return body(slot, std::move(args));
            });
        if (!registered) return registered;
    }
    return {};
}

} // namespace quarn_core::wiring::processor_settings
