// The start of LAN pairing inside the Core composition: the Core's own start sequence over the
// pairing library, with its outcome logged and never passed on as a failure.
#include "quarn_desktop_lib/lan_pairing.hpp"

#include "quarn_core/server.hpp"
#include "quarn_core/storage_ports.hpp"
#include "quarn_core/tracing.hpp"

namespace quarn_desktop_lib::embedded_core::lan_pairing {
namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::embedded_core::lan_pairing";

// Stands in for the pairing library while it is not in the tree: a start that is switched on
// and has its keychain gets this far and stops with a clear text.
class NoPairingLibrary final : public quarn_core::pair_lan::PairingBackend {
public:
    std::expected<std::shared_ptr<quarn_core::pair_lan::PairService>, std::string>
    open(const std::filesystem::path&, std::string) override {
        return std::unexpected(std::string(kNoPairingLibrary));
    }
    std::expected<void, std::string>
    load_identity(const std::shared_ptr<quarn_core::pair_lan::PairService>&,
                  const std::shared_ptr<const quarn_core::ports::SecretStore>&) override {
        return std::unexpected(std::string(kNoPairingLibrary));
    }
    boost::asio::awaitable<
        std::expected<std::unique_ptr<quarn_core::pair_lan::RunningLan>, std::string>>
    serve_lan(boost::asio::ip::tcp::endpoint, std::shared_ptr<quarn_core::pair_lan::PairService>,
              std::shared_ptr<quarn_core::pair_lan::CoreForward>, std::size_t) override {
        co_return std::unexpected(std::string(kNoPairingLibrary));
    }
};

} // namespace

boost::asio::awaitable<std::shared_ptr<quarn_core::pair_lan::PairLan>>
start(std::filesystem::path profile_dir, std::shared_ptr<quarn_core::registry::Registry> registry,
      quarn_core::events::EventBus bus,
      std::shared_ptr<const quarn_storage::secrets::SecretStore> secrets,
      std::shared_ptr<quarn_core::pair_lan::PairingBackend> backend) {
    if (!backend) backend = std::make_shared<NoPairingLibrary>();
    std::shared_ptr<const quarn_core::ports::SecretStore> core_secrets;
    if (secrets) core_secrets = std::make_shared<quarn_core::storage_ports::Secrets>(secrets);
    auto starting = quarn_core::pair_lan::start_if_enabled(
        std::move(profile_dir), std::move(registry), std::move(bus), std::move(core_secrets),
        std::move(backend));
    auto started = co_await std::move(starting);
    if (!started) {
        quarn_core::tracing::error(
            kTarget, "LAN pairing is on but could not start; Core runs without it",
            {{"error", quarn_core::tracing::ErrorText{started.error().display()}}});
        co_return nullptr;
    }
    if (!started->has_value()) co_return nullptr;
    auto lan = std::make_shared<quarn_core::pair_lan::PairLan>(std::move(**started));
    quarn_core::tracing::info(kTarget, "LAN pairing listener started",
                              {{"addr", quarn_core::server::endpoint_text(lan->local_endpoint())}});
    co_return lan;
}

} // namespace quarn_desktop_lib::embedded_core::lan_pairing
