// Installs one pack version in a process of its own, so that tests can kill an install at any
// moment and check what the next install (or start) makes of the store.
//
//   quarn_plugin_install_probe <plugins root> <catalog.json> <ca.pem> <id> <version> [<point>]
//   quarn_plugin_install_probe prune <plugins root> <id> <keep> <point>
//   quarn_plugin_install_probe remove <plugins root> <id> <point>
//
// The catalog file holds {"plugins":[{"manifest":{...}}, ...]}; downloads trust only the given
// certificate authority. With a point ("<name>[#n]"), the process kills itself with SIGKILL the
// n-th time (the first by default) the change reaches that named point. Exit status 0 when the
// change succeeded.
#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_plugins/http.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/http/client.hpp"
#include "quarn_storage/read_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

using namespace quarn_plugins;
using lifecycle::HostResult;
using lifecycle::Lease;

std::string g_point;
int g_wanted = 1;
std::atomic<int> g_seen{0};

void kill_at(std::string_view point) {
    if (point == g_point && ++g_seen == g_wanted) ::kill(::getpid(), SIGKILL);
}

// Arms the kill at "<name>[#n]"; false when the text is not one.
bool arm(std::string_view point) {
    const auto hash = point.find('#');
    g_point = std::string(point.substr(0, hash));
    if (hash != std::string_view::npos) {
        const std::string_view n = point.substr(hash + 1);
        if (std::from_chars(n.data(), n.data() + n.size(), g_wanted).ec != std::errc{})
            return false;
    }
    quarn_storage::crash_point::set_handler(&kill_at);
    return true;
}

PluginStore store_at(const char* root) {
    return PluginStore(
        PluginPaths(root),
        HostCompatibility{"1.0.0", quarn_sdk::platform::HostPlatform("linux", "x64"), true});
}

// Only what a skin install asks of the Core host.
class ProbeHost final : public LifecycleHost {
public:
    explicit ProbeHost(quarn_sdk::catalog::Catalog c) : catalog_(std::move(c)) {}
    boost::asio::awaitable<HostResult<quarn_sdk::catalog::Catalog>> load_catalog() override {
        co_return catalog_;
    }
    boost::asio::awaitable<HostResult<Lease>> acquire_engine_mutation() override {
        co_return Lease{};
    }
    boost::asio::awaitable<HostResult<Lease>> acquire_processor_mutation(std::string) override {
        co_return Lease{};
    }
    boost::asio::awaitable<
        HostResult<std::optional<std::vector<quarn_sdk::manifest::AssetAccelerator>>>>
    install_accelerators() override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<HostResult<void>>
    sidecar_start(quarn_sdk::manifest::PluginManifest) override {
        co_return HostResult<void>{};
    }
    boost::asio::awaitable<HostResult<void>>
    sidecar_hot_swap(quarn_sdk::manifest::PluginManifest) override {
        co_return HostResult<void>{};
    }
    boost::asio::awaitable<HostResult<void>> sidecar_stop(std::string) override {
        co_return HostResult<void>{};
    }
    bool sidecar_running(std::string_view) override { return false; }
    boost::asio::awaitable<std::optional<quarn_sdk::manifest::PluginManifest>>
    with_generation_adapter_root(quarn_sdk::manifest::PluginManifest) override {
        co_return std::nullopt;
    }
    bool forget_gpu_fallback(const quarn_sdk::manifest::PluginManifest&) override { return false; }

private:
    quarn_sdk::catalog::Catalog catalog_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "prune") == 0) {
        unsigned keep = 0;
        const std::string_view k = argv[4];
        if (std::from_chars(k.data(), k.data() + k.size(), keep).ec != std::errc{} || !arm(argv[5]))
            return 2;
        return store_at(argv[2]).paths().prune_versions(argv[3], keep) ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "remove") == 0) {
        if (!arm(argv[4])) return 2;
        return store_at(argv[2]).remove(argv[3]) ? 0 : 1;
    }
    if (argc == 7 && !arm(argv[6])) return 2;
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s <plugins root> <catalog.json> <ca.pem> <id> <version>\n",
                     argv[0]);
        return 2;
    }
    auto doc = quarn_json::parse(quarn_storage::read_whole_file(argv[2]).value_or(""));
    if (!doc) return 2;
    quarn_sdk::catalog::Catalog catalog;
    for (const auto& entry : doc->at("plugins").get_array()) {
        const auto& object = entry.at("manifest").get_object();
        auto manifest = quarn_sdk::manifest::read_manifest_value(quarn_json::Value(object));
        if (!manifest) return 2;
        catalog.plugins.push_back({std::move(*manifest), std::nullopt, std::nullopt, {}, object});
    }
    const std::string ca = quarn_storage::read_whole_file(argv[3]).value_or("");
    auto client = quarn_storage::http::client::HttpClient::with_builder([&] {
        quarn_storage::http::client::ClientConfig config;
        config.ca_pem = ca;
        config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        return config;
    });
    if (!client) return 2;
    PluginLifecycle lifecycle(store_at(argv[1]), std::make_shared<http::HttpAssetFetcher>(*client),
                              std::make_shared<model_licenses::ModelLicenseStore>(
                                  std::string(argv[1]) + "/../licenses.json"),
                              std::make_shared<ProbeHost>(std::move(catalog)));
    int status = 1;
    {
        boost::asio::io_context ctx;
        auto install = lifecycle.install_from_catalog(argv[4], argv[5], {});
        boost::asio::co_spawn(ctx, std::move(install), [&](std::exception_ptr e, auto result) {
            if (e || !result) {
                std::fprintf(stderr, "%s\n", e ? "exception" : result.error().c_str());
                return;
            }
            status = 0;
        });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    return status;
}
