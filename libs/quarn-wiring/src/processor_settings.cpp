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

// An unknown provider's detail is null, so the id must be a text: as the empty text, a call
// without one would answer null too.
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
    const Value& choice = args.at(1);
    const bool chosen = track_library::truthy(choice);
    // Only a non-empty text names a provider, and only for a capability; any other truthy value
    // names none that exists.
    if (chosen && (!capability || !choice.is_string()))
        co_return std::unexpected(HandlerError(std::string(kUnavailableForCapability)));
    // No capability and no provider would answer the settings having changed nothing.
    if (!capability) co_return std::unexpected(Args::invalid("capability"));
    std::optional<std::string> provider;
    if (chosen) provider = std::string(choice.get_string());
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    auto op = host->set_default(*capability, std::move(provider));
    co_return reply(co_await std::move(op));
}

// A provider id that names none, a missing one (the empty text) included, is "processor is
// unavailable".
boost::asio::awaitable<HandlerResult> acknowledge(calls::Slot slot, Args args) {
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    auto op = host->acknowledge(calls::text_or_empty(args.at(0)));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<HandlerResult> benchmarks(calls::Slot slot, Args) {
    const auto host = calls::host_of(slot);
    if (!host) co_return Value(quarn_json::Array{});
    co_return reply(host->benchmarks());
}

// The track id with null as the empty text, the provider ids each the renderer's String() of an
// element (anything but an array is no ids): fewer than two providers, an unknown one or a track
// without WAV audio is refused by the benchmark itself.
boost::asio::awaitable<HandlerResult> benchmark(calls::Slot slot, Args args) {
    const auto host = calls::host_of(slot);
    if (!host) co_return std::unexpected(not_initialized());
    std::vector<std::string> providers;
    if (const auto* ids = args.at(1).if_array()) {
        providers.reserve(ids->size());
        for (const auto& id : *ids)
            providers.push_back(track_library::renderer_text(id));
    }
    auto op = host->queue_benchmark(calls::text_or_empty(args.at(0)), std::move(providers));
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
