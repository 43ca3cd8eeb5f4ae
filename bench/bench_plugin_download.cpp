// Download of a 1 GiB pack asset from a loopback HTTPS stub: the installer's verified download
// (part file, SHA-256 of every byte, size check, rename) next to `curl -o` of the same file.
#include "quarn_async/blocking.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_plugins/download.hpp"
#include "quarn_plugins/http.hpp"

#include "net/test_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;

constexpr std::size_t kAssetBytes = std::size_t{1} << 30;

struct Fixture {
    std::shared_ptr<const std::string> body;
    std::string digest;
    std::unique_ptr<StubServer> server;
    std::filesystem::path dir;

    Fixture() {
        auto bytes = std::make_shared<std::string>(kAssetBytes, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        auto* words = reinterpret_cast<std::uint64_t*>(bytes->data());
        for (std::size_t i = 0; i < kAssetBytes / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        digest = quarn_contract::digest::sha256_hex(*bytes);
        body = std::move(bytes);
        server = std::make_unique<StubServer>(
            [b = body](const StubRequest&) {
                StubReply r;
                r.shared_body = b;
                return r;
            },
            quarn_storage::testing::net::test_tls());
        dir = std::filesystem::temp_directory_path() /
              ("quarn-bench-download-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "ca.pem") << quarn_storage::testing::net::test_pki().ca_cert_pem;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string url() const { return server->base_url() + "/asset.bin"; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_VerifiedDownload(benchmark::State& state) {
    auto& f = fixture();
    quarn_plugins::http::HttpAssetFetcher fetcher(quarn_storage::testing::net::test_https_client());
    quarn_sdk::manifest::PluginAsset asset;
    asset.path = "models/asset.bin";
    asset.sha256 = f.digest;
    asset.bytes = static_cast<double>(kAssetBytes);
    asset.sources.push_back({quarn_sdk::manifest::AssetSourceKind::Vendor, f.url(), {}});
    const auto dest = f.dir / "staging" / "asset.bin";
    for (auto _ : state) {
        bool ok = false;
        {
            boost::asio::io_context ctx;
            boost::asio::co_spawn(ctx,
                                  quarn_plugins::download::download_asset(fetcher, asset, dest, {}),
                                  [&](std::exception_ptr e, quarn_plugins::Result<void> r) {
                                      ok = !e && r.has_value();
                                  });
            ctx.run();
            quarn_async::wait_blocking_idle();
        }
        if (!ok) state.SkipWithError("download failed");
        std::filesystem::remove(dest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetBytes));
}

void BM_CurlOutput(benchmark::State& state) {
    auto& f = fixture();
    const auto dest = f.dir / "curl.bin";
    const std::string command = "curl -s --fail --cacert '" + (f.dir / "ca.pem").string() +
                                "' -o '" + dest.string() + "' '" + f.url() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        std::filesystem::remove(dest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetBytes));
}

BENCHMARK(BM_VerifiedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
