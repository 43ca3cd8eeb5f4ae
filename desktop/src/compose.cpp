// The composition root of the Core inside the desktop program: one asynchronous operation, run
// once per process on the Core start thread, that builds the Core in a fixed order and hands
// back the running Core or one error text.
#include "quarn_desktop_lib/compose.hpp"

#include "quarn_desktop_lib/agent_endpoint.hpp"
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/keychain_store.hpp"
#include "quarn_desktop_lib/lan_pairing.hpp"
#include "quarn_desktop_lib/marks.hpp"
#include "quarn_desktop_lib/node_runtime.hpp"
#include "quarn_desktop_lib/runtime_host.hpp"

#include "quarn_core/tracing.hpp"
#include "quarn_core/wiring/identity.hpp"

#include "quarn_storage/diag/redact.hpp"
#include "quarn_storage/logger.hpp"

#include "quarn_log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>

namespace quarn_desktop_lib::embedded_core {
namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::embedded_core";

using quarn_core::server::CoreError;

// Installs the log layer over the Core log as the process's log sink; false when one was
// installed already (it stays).
bool install_log(const std::shared_ptr<quarn_storage::logger::Logger>& logger) {
    return quarn_log::install(std::make_shared<quarn_storage::logger::LogLayer>(logger));
}

quarn_core::server::CoreConfig server_config(const std::string& token) {
    quarn_core::server::CoreConfig c;
    c.token = token;
    return c;
}

// Serves on the reserved listener, or on any free loopback port when there is none or it turns
// out unusable.
boost::asio::awaitable<std::expected<quarn_core::server::RunningCore, std::string>>
serve(const std::string& token, std::optional<vexlo_shell::core_start::Listener> listener,
      host::CoreParts& pieces, const std::shared_ptr<quarn_core::registry::Registry>& registry,
      const quarn_core::events::EventBus& bus) {
    if (listener) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto served =
            quarn_core::server::serve_listener(executor, server_config(token), registry, bus,
                                               nullptr, pieces.media_routes(), listener->release());
        if (served) co_return std::move(*served);
        const auto* bind = served.error().get_if<CoreError::Bind>();
        if (!bind) co_return std::unexpected(served.error().display());
        quarn_core::tracing::warn(
            kTarget, "reserved listener not usable; Core binds any port",
            {{"addr", quarn_core::server::endpoint_text(bind->addr)},
             {"source", quarn_core::tracing::ErrorText{bind->error.message()}}});
    }
    auto config = server_config(token);
    auto media = pieces.media_routes();
    auto serving =
        quarn_core::server::serve_with_media(std::move(config), registry, bus, std::move(media));
    auto served = co_await std::move(serving);
    if (!served) co_return std::unexpected(served.error().display());
    co_return std::move(*served);
}

} // namespace

LogCrashes::LogCrashes(std::shared_ptr<quarn_storage::logger::Logger> logger)
    : logger_(std::move(logger)) {}

void LogCrashes::report_crash(std::string_view kind, std::string_view message) {
    logger_->log(quarn_storage::logger::LogLevel::Error, "uncaught " + std::string(kind),
                 {{"error", quarn_json::Value(std::string(message))}});
}

std::string LogCrashes::redact_text(std::string_view text) const {
    return quarn_storage::diag::redact::redact_text(text);
}

boost::asio::awaitable<std::expected<Running, std::string>>
start_core(CoreConfig config, std::optional<vexlo_shell::core_start::Listener> listener) {
    auto pieces = config.host ? config.host() : host::runtime_host();

    auto logger = quarn_storage::logger::Logger::create(config.profile_dir, /*echo=*/true);
    // Said on the console: the sink that is installed is not the Core log's.
    if (!install_log(logger))
        quarn_log::console(
            kDescriptor.slug,
            "a tracing subscriber was already installed; Core events miss the diag log");
    marks::flush();

    std::optional<std::filesystem::path> node_path;
    std::optional<std::string> node_version;
    if (const auto* reason = std::get_if<std::string>(&config.node)) {
        quarn_core::tracing::warn(kTarget, "no node runtime: Node-script sidecars are refused",
                                  {{"reason", *reason}});
    } else {
        const auto& [path, source] = std::get<0>(config.node);
        node_path = path;
        auto probing = quarn_core::wiring::identity::RuntimeVersions::node_version(path);
        node_version = co_await std::move(probing);
        quarn_core::tracing::info(
            kTarget, "node runtime",
            {{"path", path.string()},
             {"source", quarn_core::tracing::DebugText{std::string(node_runtime::name(source))}},
             {"version", quarn_core::tracing::DebugText{node_version.value_or("None")}}});
    }

    auto registry = quarn_core::registry::Registry::create();
    quarn_core::events::EventBus bus;

    host::HostOptions options;
    options.data_dir = config.profile_dir;
    options.product_name = config.product_name;
    options.app_version = config.app_version;
    options.logger = logger;
    std::shared_ptr<quarn_storage::secrets::SecretStore> secrets =
        std::make_shared<secrets::KeychainStore>();
    options.secrets = secrets;
    options.node_runtime = node_path;
    options.node_version = node_version;
    options.vexlo = config.vexlo_setup;
    options.packaged = config.packaged;
    options.executor = co_await boost::asio::this_coro::executor;
    auto engines = pieces->build_engines(options, bus);
    if (!engines) co_return std::unexpected(engines.error());
    marks::mark("core: engine runtime built");

    auto gestures = pieces->build_services(config.profile_dir, bus, *engines, logger);
    if (!gestures) co_return std::unexpected(gestures.error());
    // The diagnostics service files crash reports when the Core host built one; otherwise they
    // go to the Core log.
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes = pieces->crash_target();
    if (!crashes) crashes = std::make_shared<LogCrashes>(logger);
    quarn_core::crash::install_panic_hook(crashes);

    if (auto registered = pieces->register_channels(*registry); !registered)
        co_return std::unexpected(registered.error().display());

    auto serving = serve(config.session_token, std::move(listener), *pieces, registry, bus);
    auto served = co_await std::move(serving);
    if (!served) co_return std::unexpected(served.error());
    auto core = std::make_shared<quarn_core::server::RunningCore>(std::move(*served));
    marks::mark("core: serving");

    agent_endpoint::mount(config.profile_dir, *core, bus);

    auto starting_lan =
        lan_pairing::start(config.profile_dir, registry, bus, secrets, pieces->pairing_backend());
    auto lan = co_await std::move(starting_lan);
    Running running{std::move(core), std::move(*engines), std::move(*gestures), std::move(lan),
                    std::move(crashes)};
    co_return running;
}

} // namespace quarn_desktop_lib::embedded_core
