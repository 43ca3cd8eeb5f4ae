#include "quarn_core/wiring/styles.hpp"

#include "quarn_core/call_time.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/progress.hpp"
#include "quarn_core/wiring/plugins.hpp"

#include "quarn_adapters/http.hpp"
#include "quarn_adapters/styles.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/catalog/verify.hpp"
#include "quarn_trust/install_id.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quarn_core::wiring::styles {

namespace {

namespace fs = std::filesystem;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_storage::storage::Storage;

// One per registry: the transport, the signature key, and the index client of the current data
// location, made on first use and made anew when the location moves.
class Styles {
public:
    Styles(const deps::SliceDeps& deps, std::shared_ptr<quarn_storage::http::HttpTransport> http)
        : data_dir_(deps.data_dir), storage_(Storage::from_env(deps.data_dir)),
          events_(deps.events), http_(std::move(http)),
          downloads_(std::make_shared<quarn_adapters::http::HttpDownloadTransport>(http_)),
          install_ids_(
              std::make_shared<quarn_trust::install_id::InstallIdStore>(data_dir_ / "install-id")) {
        if (deps.core_host) key_ = deps.core_host->catalog_trust().key;
    }

    boost::asio::awaitable<
        std::expected<std::shared_ptr<quarn_adapters::styles::StylesIndex>, HandlerError>>
    index() {
        auto storage = storage_;
        auto resolving = quarn_async::run_blocking([storage] { return storage.heavy_data_root(); });
        auto heavy = co_await std::move(resolving);
        if (!heavy) co_return std::unexpected(HandlerError(heavy.error().display()));
        auto locking = lock_->lock();
        auto held = co_await std::move(locking);
        if (index_ && built_for_ == *heavy) co_return index_;
        auto ids = install_ids_;
        auto reading = quarn_async::run_blocking([ids] { return ids->install_id(); });
        auto install_id = co_await std::move(reading);
        if (!install_id) co_return std::unexpected(HandlerError(install_id.error().display()));
        quarn_adapters::styles::StylesIndexConfig config;
        config.root = *heavy;
        config.base = quarn_storage::endpoints::Endpoints::process_env().trainings_index_base();
        config.file_prefix =
            std::string(quarn_storage::endpoints::builtin_trainings_index_base()) + "/";
        config.install_id = std::move(*install_id);
        config.fetcher = std::make_shared<quarn_adapters::http::HttpIndexFetcher>(http_);
        config.verifier = [key = key_](std::string_view doc, std::string_view sig) {
            return quarn_trust::catalog::verify::verify_catalog_signature(
                doc, sig, key ? std::optional<std::string_view>(*key) : std::nullopt);
        };
        config.clock = [] {
            return static_cast<std::int64_t>(
                quarn_adapters::library::AdapterLibrary::system_clock());
        };
        index_ = std::make_shared<quarn_adapters::styles::StylesIndex>(std::move(config));
        built_for_ = *heavy;
        co_return index_;
    }

    boost::asio::awaitable<HandlerResult> view(bool refresh) {
        auto getting = index();
        auto index = co_await std::move(getting);
        if (!index) co_return std::unexpected(std::move(index.error()));
        auto opening = plugins::library(storage_);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        auto viewing = (*index)->styles_index_view(opened->library, refresh);
        auto view = co_await std::move(viewing);
        if (!view) co_return std::unexpected(HandlerError(view.error().display()));
        co_return quarn_json::to_value(*view);
    }

    boost::asio::awaitable<HandlerResult> download(std::string id) {
        auto getting = index();
        auto index = co_await std::move(getting);
        if (!index) co_return std::unexpected(std::move(index.error()));
        auto opening = plugins::library(storage_);
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        const auto events = events_;
        // About ten events a second; the last count of the download always goes out.
        auto throttle = std::make_shared<quarn_core::progress::Throttle>();
        auto downloading = (*index)->download_style_from_index(
            opened->library, *downloads_, std::move(id),
            [events, throttle](const quarn_contract::styles::StylesDownloadProgress& progress) {
                if (throttle->admit(0, progress.received >= progress.total))
                    events.publish("styles:download-progress", quarn_json::to_value(progress));
            });
        auto record = co_await std::move(downloading);
        if (!record) co_return std::unexpected(HandlerError(record.error().display()));
        co_return quarn_json::Value(quarn_json::String(record->id));
    }

private:
    fs::path data_dir_;
    Storage storage_;
    quarn_core::events::EventBus events_;
    std::shared_ptr<quarn_storage::http::HttpTransport> http_;
    std::shared_ptr<quarn_adapters::http::HttpDownloadTransport> downloads_;
    std::shared_ptr<quarn_trust::install_id::InstallIdStore> install_ids_;
    std::optional<std::string> key_;
    std::shared_ptr<quarn_async::AsyncMutex> lock_ = std::make_shared<quarn_async::AsyncMutex>();
    std::shared_ptr<quarn_adapters::styles::StylesIndex> index_;
    fs::path built_for_;
};

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto http = plugins::http_client(deps);
    if (!http) {
        quarn_log::error("quarn_core::wiring::styles",
                         "no HTTP client: styles:index/download not registered",
                         {{"component", quarn_json::Value("styles")},
                          {"error", quarn_json::Value(http.error())}});
        return {};
    }
    auto service = std::make_shared<Styles>(deps, std::move(*http));
    if (auto r = registry.register_handler(
            "styles:index", quarn_core::call_time::styles_index(
                                [service](bool refresh) { return service->view(refresh); }));
        !r)
        return r;
    return registry.register_handler(
        "styles:download",
        [service](CallContext,
                  Args args) -> boost::asio::awaitable<quarn_core::registry::HandlerResult> {
            // A training id that is not a text is the empty one, which the index never lists.
            const auto& first = args.at(0);
            auto op = service->download(first.is_string() ? std::string(first.get_string())
                                                          : std::string());
            co_return co_await std::move(op);
        });
}

} // namespace quarn_core::wiring::styles
