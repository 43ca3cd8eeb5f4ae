#pragma once
// Fixtures of the plug-in store tests: manifests written as JSON, installed versions laid out on
// disk, a recording double of the Core host's lifecycle interface, and an HTTPS asset server.
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/validate.hpp"
#include "quarn_storage/hash.hpp"

#include "net/test_client.hpp"
#include "quarn_test/support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace plugin_test {

using quarn_plugins::HostCompatibility;
using quarn_plugins::PluginPaths;
using quarn_plugins::PluginStore;
using quarn_sdk::manifest::PluginManifest;
using quarn_test::TempDir;
using quarn_test::write_file;

// A manifest object as JSON text. `extra` is spliced in before the closing brace (",..." form).
inline std::string manifest_text(const std::string& id, const std::string& version,
                                 const std::string& kind = "skin", const std::string& assets = "[]",
                                 const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":"Pack )" + id + R"(","version":")" + version +
           R"(","kind":")" + kind + R"(","hostMinVersion":"0.1.0","capabilities":[],"assets":)" +
           assets + R"(,"license":"MIT","author":{"name":"A"})" + extra + "}";
}

inline PluginManifest manifest(const std::string& text) {
    auto m = quarn_sdk::manifest::read_manifest_text(text);
    if (!m) throw std::runtime_error("test manifest: " + m.error().display() + " in " + text);
    return *m;
}

// One asset member as JSON.
inline std::string asset_json(const std::string& path, const std::string& bytes_sha256,
                              const std::string& size, const std::vector<std::string>& urls,
                              const std::string& extra = "") {
    std::string sources;
    for (const auto& u : urls) {
        if (!sources.empty()) sources += ",";
        sources += R"({"kind":"vendor","url":")" + u + R"("})";
    }
    return R"({"path":")" + path + R"(","sha256":")" + bytes_sha256 + R"(","bytes":)" + size +
           R"(,"sources":[)" + sources + "]" + extra + "}";
}

inline HostCompatibility host(std::string version = "1.0.0", bool enforce = true) {
    return HostCompatibility{std::move(version), quarn_sdk::platform::HostPlatform("linux", "x64"),
                             enforce};
}

// A store in a temporary folder, with helpers that lay out installed versions by hand.
class StoreDir {
public:
    explicit StoreDir(HostCompatibility h = host())
        : store_(PluginPaths(dir_ / "plugins"), std::move(h), [this] { return now_.load(); }) {}

    const PluginStore& store() const { return store_; }
    std::filesystem::path root() const { return dir_ / "plugins"; }
    std::filesystem::path pack(const std::string& id) const { return root() / id; }
    std::filesystem::path version(const std::string& id, const std::string& v) const {
        return pack(id) / v;
    }
    void set_now(std::int64_t ms) { now_ = ms; }

    // A version folder with its "manifest.json" (unless `manifest_json` is empty) and files.
    void install(const std::string& id, const std::string& v, const std::string& manifest_json,
                 const std::map<std::string, std::string>& files = {}) const {
        std::filesystem::create_directories(version(id, v));
        if (!manifest_json.empty()) write_file(version(id, v) / "manifest.json", manifest_json);
        for (const auto& [rel, bytes] : files)
            write_file(version(id, v) / rel, bytes);
    }
    void install_pack(const std::string& id, const std::string& v, const std::string& kind = "skin",
                      const std::string& extra = "") const {
        install(id, v, manifest_text(id, v, kind, "[]", extra));
    }
    void point(const std::string& id, const std::string& v) const {
        write_file(pack(id) / "current.txt", v + "\n");
    }

private:
    TempDir dir_;
    std::atomic<std::int64_t> now_{1'700'000'000'000};
    PluginStore store_;
};

// The Core host's lifecycle interface, recording every call.
class RecordingHost final : public quarn_plugins::LifecycleHost {
public:
    using Lease = quarn_plugins::lifecycle::Lease;
    template <class T> using HostResult = quarn_plugins::lifecycle::HostResult<T>;

    // What the host answers; the test sets these before the call.
    HostResult<quarn_sdk::catalog::Catalog> catalog =
        std::unexpected(std::string("catalog fetch failed: none"));
    std::optional<std::string> engine_refusal;
    std::optional<std::string> processor_refusal;
    HostResult<std::optional<std::vector<quarn_sdk::manifest::AssetAccelerator>>> accelerators{
        std::nullopt};
    std::optional<std::string> swap_failure;
    std::optional<std::string> stop_failure;
    std::set<std::string> running;
    std::set<std::string> gpu_fallbacks;
    // Applied by with_generation_adapter_root; none answers "no copy".
    std::function<std::optional<PluginManifest>(PluginManifest)> adapter_root;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& call) const {
        auto c = calls();
        return static_cast<std::size_t>(std::count(c.begin(), c.end(), call));
    }
    std::vector<PluginManifest> swapped() const {
        std::lock_guard lock(mutex_);
        return swapped_;
    }
    int leases_alive() const { return alive_->load(); }
    int leases_taken() const { return taken_; }

    boost::asio::awaitable<HostResult<quarn_sdk::catalog::Catalog>> load_catalog() override {
        note("load_catalog");
        co_return catalog;
    }
    boost::asio::awaitable<HostResult<Lease>> acquire_engine_mutation() override {
        note("acquire_engine_mutation");
        if (engine_refusal) co_return std::unexpected(*engine_refusal);
        co_return lease();
    }
    boost::asio::awaitable<HostResult<Lease>> acquire_processor_mutation(std::string id) override {
        note("acquire_processor_mutation " + id);
        if (processor_refusal) co_return std::unexpected(*processor_refusal);
        co_return lease();
    }
    boost::asio::awaitable<
        HostResult<std::optional<std::vector<quarn_sdk::manifest::AssetAccelerator>>>>
    install_accelerators() override {
        note("install_accelerators");
        co_return accelerators;
    }
    boost::asio::awaitable<HostResult<void>> sidecar_start(PluginManifest m) override {
        note("sidecar_start " + m.id);
        co_return HostResult<void>{};
    }
    boost::asio::awaitable<HostResult<void>> sidecar_hot_swap(PluginManifest m) override {
        note("sidecar_hot_swap " + m.id + "@" + m.version);
        if (swap_failure) co_return std::unexpected(*swap_failure);
        {
            std::lock_guard lock(mutex_);
            swapped_.push_back(m);
        }
        co_return HostResult<void>{};
    }
    boost::asio::awaitable<HostResult<void>> sidecar_stop(std::string id) override {
        note("sidecar_stop " + id);
        if (stop_failure) co_return std::unexpected(*stop_failure);
        co_return HostResult<void>{};
    }
    bool sidecar_running(std::string_view id) override { return running.contains(std::string(id)); }
    boost::asio::awaitable<std::optional<PluginManifest>>
    with_generation_adapter_root(PluginManifest m) override {
        note("with_generation_adapter_root " + m.id);
        if (!adapter_root) co_return std::nullopt;
        co_return adapter_root(std::move(m));
    }
    bool forget_gpu_fallback(const PluginManifest& m) override {
        note("forget_gpu_fallback " + m.id);
        return gpu_fallbacks.erase(m.id) > 0;
    }

private:
    class CountedLease final : public quarn_plugins::lifecycle::MutationLease {
    public:
        explicit CountedLease(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) {
            ++*alive_;
        }
        ~CountedLease() override { --*alive_; }

    private:
        std::shared_ptr<std::atomic<int>> alive_;
    };

    Lease lease() {
        ++taken_;
        return std::make_unique<CountedLease>(alive_);
    }
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<PluginManifest> swapped_;
    std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
    int taken_ = 0;
};

// A catalog of the given manifest texts, as the signed catalog client hands it over (the
// validation itself is the pack format's business and tested there).
inline quarn_sdk::catalog::Catalog catalog_of(const std::vector<std::string>& manifests) {
    quarn_sdk::catalog::Catalog c;
    c.generated_at = "2025-01-01T00:00:00Z";
    for (const auto& text : manifests) {
        quarn_sdk::catalog::CatalogEntry e;
        e.manifest = manifest(text);
        e.manifest_object = quarn_json::parse(text)->get_object();
        c.plugins.push_back(std::move(e));
    }
    return c;
}

// HTTPS files on 127.0.0.1: a path answers its bytes (with byte ranges), unless a fault handler
// for that path says otherwise.
class AssetServer {
public:
    using Fault = std::function<std::optional<quarn_storage::testing::net::StubReply>(
        const quarn_storage::testing::net::StubRequest&, std::size_t nth)>;

    AssetServer()
        : server_([this](const quarn_storage::testing::net::StubRequest& r) { return answer(r); },
                  quarn_storage::testing::net::test_tls()) {}

    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        files_[path] = std::make_shared<const std::string>(std::move(bytes));
    }
    void fault(const std::string& path, Fault f) {
        std::lock_guard lock(mutex_);
        faults_[path] = std::move(f);
    }
    std::string url(const std::string& path) const { return server_.base_url() + path; }
    std::vector<quarn_storage::testing::net::StubRequest> requests() const {
        return server_.requests();
    }
    std::vector<quarn_storage::testing::net::StubRequest>
    requests_for(const std::string& path) const {
        std::vector<quarn_storage::testing::net::StubRequest> out;
        for (auto& r : server_.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

private:
    quarn_storage::testing::net::StubReply
    answer(const quarn_storage::testing::net::StubRequest& r) {
        std::shared_ptr<const std::string> bytes;
        Fault fault;
        std::size_t nth = 0;
        {
            std::lock_guard lock(mutex_);
            nth = seen_[r.path]++;
            if (auto it = faults_.find(r.path); it != faults_.end()) fault = it->second;
            if (auto it = files_.find(r.path); it != files_.end()) bytes = it->second;
        }
        if (fault) {
            if (auto reply = fault(r, nth)) return *reply;
        }
        quarn_storage::testing::net::StubReply reply;
        if (!bytes) {
            reply.status = 404;
            return reply;
        }
        if (auto range = r.header("range"); range && range->starts_with("bytes=")) {
            const std::size_t from = std::stoull(range->substr(6));
            reply.status = 206;
            reply.body = bytes->substr(std::min(from, bytes->size()));
            return reply;
        }
        reply.shared_body = bytes;
        return reply;
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::size_t> seen_;
    quarn_storage::testing::net::StubServer server_;
};

inline std::string sha256(std::string_view bytes) {
    return quarn_storage::hash::sha256_hex(bytes);
}

} // namespace plugin_test
