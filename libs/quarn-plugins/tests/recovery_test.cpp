// An install killed during its download or while staging leaves a store that the next install
// repairs. The killed install runs in a process of its own (tests/plugin_install_probe).
#include "quarn_plugins/http.hpp"
#include "quarn_plugins/lifecycle.hpp"

#include "quarn_plugins_test/support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

extern char** environ;

namespace recovery_test {

namespace {

using namespace plugin_test;
using namespace std::chrono_literals;
using quarn_test::read_file;

// The probe installing `id`@`version` into `root`; killed when dropped.
class Probe {
public:
    Probe(const std::filesystem::path& root, const std::filesystem::path& catalog,
          const std::filesystem::path& ca, const std::string& id, const std::string& version)
        : Probe(std::vector<std::string>{root.string(), catalog.string(), ca.string(), id,
                                         version}) {}
    explicit Probe(std::vector<std::string> probe_args) {
        std::vector<std::string> args{QUARN_PLUGIN_INSTALL_PROBE};
        args.insert(args.end(), probe_args.begin(), probe_args.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("posix_spawn");
    }
    ~Probe() { kill(); }
    // Waits for the probe to end by itself; true when it killed itself at its point.
    ::testing::AssertionResult killed_itself() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return ::testing::AssertionFailure() << "waitpid";
        pid_ = -1;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the probe ended without reaching its point, exit status "
               << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A bounded wait for a real child process to reach a state.
bool wait_until(const std::function<bool()>& ready) {
    return quarn_test::eventually(ready, 30s);
}

std::uintmax_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// The size of the temporary a download of `name` in `folder` writes ("<name>.<uuid>.tmp"); 0
// while there is none.
std::uintmax_t temporary_size(const std::filesystem::path& folder, const std::string& name) {
    for (const auto& entry : quarn_test::entries(folder))
        if (entry.size() == name.size() + 41 && entry.starts_with(name + ".") &&
            entry.ends_with(".tmp"))
            return size_of(folder / entry);
    return 0;
}

class RecoveryTest : public ::testing::Test {
protected:
    RecoveryTest() {
        write_file(dir_ / "ca.pem", quarn_storage::testing::net::test_pki().ca_cert_pem);
        first_ = quarn_test::pattern_bytes(300'000, 1);
        second_ = quarn_test::pattern_bytes(2'000'000, 2);
        server_.put("/first.bin", first_);
        server_.put("/second.bin", second_);
        // The killed install's download never completes: the server stops sending halfway.
        server_.fault("/second.bin",
                      [this](const quarn_storage::testing::net::StubRequest& r,
                             std::size_t) -> std::optional<quarn_storage::testing::net::StubReply> {
                          if (!stall_) return std::nullopt;
                          quarn_storage::testing::net::StubReply reply;
                          reply.body = second_;
                          reply.stall_after =
                              1'500'000; // past the first 1 MiB the download writes out
                          if (r.header("range")) reply.status = 500;
                          return reply;
                      });
        manifest_ = manifest_text("vx.pack", "2.0.0", "skin",
                                  "[" +
                                      asset_json("data/first.bin", sha256(first_), "300000",
                                                 {server_.url("/first.bin")}) +
                                      "," +
                                      asset_json("data/second.bin", sha256(second_), "2000000",
                                                 {server_.url("/second.bin")}) +
                                      "]");
        write_file(dir_ / "catalog.json", R"({"plugins":[{"manifest":)" + manifest_ + "}]}");
    }

    // The same install in this process, with the server behaving.
    std::expected<quarn_contract::contract::InstalledPlugin, std::string> repair() {
        stall_ = false;
        auto host = std::make_shared<RecordingHost>();
        host->catalog = catalog_of({manifest_});
        quarn_plugins::PluginLifecycle lifecycle(
            store_.store(),
            std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
                quarn_storage::testing::net::test_https_client()),
            std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(dir_ /
                                                                               "licenses.json"),
            host);
        return quarn_test::run_awaitable(lifecycle.install_from_catalog("vx.pack", "2.0.0", {}));
    }

    void expect_repaired() {
        auto r = repair();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->active_version, "2.0.0");
        const auto v = store_.version("vx.pack", "2.0.0");
        EXPECT_EQ(read_file(v / "data/first.bin"), first_);
        EXPECT_EQ(read_file(v / "data/second.bin"), second_);
        EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.pack") / "2.0.0.staging"));
        EXPECT_TRUE(store_.store().read_installed_manifest("vx.pack", "2.0.0"));
    }

    TempDir dir_;
    StoreDir store_;
    AssetServer server_;
    std::atomic<bool> stall_{true};
    std::string first_, second_, manifest_;
};

TEST_F(RecoveryTest, KilledDuringADownload) {
    const auto data = store_.pack("vx.pack") / "2.0.0.staging" / "data";
    {
        Probe probe(store_.root(), dir_ / "catalog.json", dir_ / "ca.pem", "vx.pack", "2.0.0");
        ASSERT_TRUE(wait_until([&] { return temporary_size(data, "second.bin") >= 1'000'000; }))
            << "the probe never got halfway";
        probe.kill();
    }
    // What the kill left: a staging folder with the download's temporary, no version, no pointer.
    EXPECT_GT(temporary_size(data, "second.bin"), 0u);
    EXPECT_FALSE(std::filesystem::exists(store_.version("vx.pack", "2.0.0")));
    EXPECT_EQ(store_.store().status("vx.pack")->versions, std::vector<std::string>{});
    EXPECT_EQ(store_.store().paths().read_pointer("vx.pack"), std::nullopt);
    expect_repaired();
}

TEST_F(RecoveryTest, KilledWhileStagingKeepsThePreviousVersionActive) {
    store_.install_pack("vx.pack", "1.0.0");
    store_.point("vx.pack", "1.0.0");
    const auto staging = store_.pack("vx.pack") / "2.0.0.staging";
    {
        Probe probe(store_.root(), dir_ / "catalog.json", dir_ / "ca.pem", "vx.pack", "2.0.0");
        // The first asset is complete in the staging folder, the second is on its way.
        ASSERT_TRUE(wait_until([&] {
            return size_of(staging / "data" / "first.bin") == 300'000 &&
                   temporary_size(staging / "data", "second.bin") > 0;
        }));
        probe.kill();
    }
    EXPECT_EQ(store_.store().paths().read_pointer("vx.pack"), "1.0.0");
    EXPECT_EQ(store_.store().status("vx.pack")->versions, std::vector<std::string>{"1.0.0"});
    EXPECT_TRUE(store_.store().read_installed_manifest("vx.pack", "1.0.0"));
    expect_repaired();
    EXPECT_EQ(store_.store().status("vx.pack")->versions,
              (std::vector<std::string>{"1.0.0", "2.0.0"}));
}

TEST_F(RecoveryTest, ACompleteStagingFolderThatWasNeverRenamedIsRedone) {
    // Killed between "manifest.json" and the rename: everything staged, nothing installed.
    const auto staging = store_.pack("vx.pack") / "2.0.0.staging";
    write_file(staging / "data" / "first.bin", first_);
    write_file(staging / "data" / "second.bin", "corrupted by the crash");
    write_file(staging / "manifest.json", manifest_);
    EXPECT_EQ(store_.store().status("vx.pack")->versions, std::vector<std::string>{});
    expect_repaired();
}

// Nothing that a start leaves to the next install: staging folders, folders renamed away, the
// pointer's temporaries. Every version listed reads as installed, and the pointer names none or
// one of them.
void expect_clean(const StoreDir& store, const std::string& id) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(store.root())) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.ends_with(".staging") || name.ends_with(".removing") ||
                     name.ends_with(".tmp") || name.ends_with(".part"))
            << e.path();
    }
    auto status = store.store().status(id);
    ASSERT_TRUE(status);
    for (const auto& v : status->versions)
        EXPECT_TRUE(store.store().read_installed_manifest(id, v)) << v;
    if (status->active_version) {
        EXPECT_NE(
            std::find(status->versions.begin(), status->versions.end(), *status->active_version),
            status->versions.end())
            << *status->active_version;
    }
}

TEST_F(RecoveryTest, KilledAtEveryStepOfAnInstallTheStartLeavesACleanStore) {
    stall_ = false;
    struct Case {
        std::string point;
        std::optional<std::string> active; // after the start
    } cases[] = {
        {"install.staging-made", "1.0.0"}, {"atomic.staged#1", "1.0.0"}, // manifest.json
        {"install.filled", "1.0.0"},       {"install.renamed", "1.0.0"},
        {"atomic.staged#2", "1.0.0"}, // the pointer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        StoreDir store;
        store.install_pack("vx.pack", "1.0.0");
        store.point("vx.pack", "1.0.0");
        Probe probe(
            std::vector<std::string>{store.root().string(), (dir_ / "catalog.json").string(),
                                     (dir_ / "ca.pem").string(), "vx.pack", "2.0.0", c.point});
        ASSERT_TRUE(probe.killed_itself());
        (void)store.store().paths().sweep_leftovers();
        expect_clean(store, "vx.pack");
        EXPECT_EQ(store.store().paths().read_pointer("vx.pack"), c.active);
    }
}

TEST_F(RecoveryTest, APruneKilledMidwayNeverLeavesAHalfRemovedVersionListed) {
    for (const std::string point : {"plugins.renamed-away#1", "plugins.renamed-away#2"}) {
        SCOPED_TRACE(point);
        StoreDir store;
        for (const auto& v : {"1.0.0", "2.0.0", "3.0.0"})
            store.install("vx.pack", v, manifest_text("vx.pack", v, "skin", "[]"),
                          {{"data/a.bin", "a"}, {"data/b/c.bin", "c"}});
        store.point("vx.pack", "3.0.0");
        Probe probe(
            std::vector<std::string>{"prune", store.root().string(), "vx.pack", "1", point});
        ASSERT_TRUE(probe.killed_itself());
        // Before any start: what is listed is whole.
        auto listed = store.store().status("vx.pack");
        ASSERT_TRUE(listed);
        for (const auto& v : listed->versions)
            EXPECT_TRUE(store.store().read_installed_manifest("vx.pack", v)) << v;
        EXPECT_GE(store.store().paths().sweep_leftovers(), 1u);
        expect_clean(store, "vx.pack");
        EXPECT_EQ(store.store().paths().read_pointer("vx.pack"), "3.0.0");
    }
}

TEST_F(RecoveryTest, ARemovalKilledMidwayLeavesNoPackListed) {
    StoreDir store;
    store.install("vx.pack", "1.0.0", manifest_text("vx.pack", "1.0.0", "skin", "[]"),
                  {{"data/a.bin", "a"}});
    store.point("vx.pack", "1.0.0");
    Probe probe(std::vector<std::string>{"remove", store.root().string(), "vx.pack",
                                         "plugins.renamed-away"});
    ASSERT_TRUE(probe.killed_itself());
    auto listed = store.store().list_installed();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(store.store().paths().sweep_leftovers(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(store.root()));
}

TEST(StoreLeftovers, TheStartRemovesOnlyWhatTheStoreLeftBehind) {
    StoreDir store;
    store.install_pack("vx.pack", "1.0.0");
    store.point("vx.pack", "1.0.0");
    const auto pack = store.pack("vx.pack");
    write_file(pack / "2.0.0.staging" / "data" / "x.bin.part", "partial");
    write_file(pack / ".0.9.0.removing" / "manifest.json", "{}");
    write_file(pack / "current.txt.tmp", "2.0.0\n");
    write_file(pack / "current.txt.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp", "2.0.0\n");
    write_file(store.root() / ".gone.pack.removing" / "1.0.0" / "manifest.json", "{}");
    write_file(store.root() / "last-used.json.tmp", "{}");
    // Not the store's own: stays.
    write_file(pack / "notes.tmp", "mine");
    write_file(pack / "current.txt.other.tmp", "mine");
    write_file(store.root() / "other.removing", "a file, not a folder");
    EXPECT_EQ(store.store().paths().sweep_leftovers(), 6u);
    EXPECT_EQ(
        quarn_test::entries(pack),
        (std::vector<std::string>{"1.0.0", "current.txt", "current.txt.other.tmp", "notes.tmp"}));
    EXPECT_EQ(quarn_test::entries(store.root()),
              (std::vector<std::string>{"other.removing", "vx.pack"}));
    EXPECT_EQ(store.store().paths().read_pointer("vx.pack"), "1.0.0");
    // A store that does not exist yet has nothing to sweep.
    StoreDir empty;
    EXPECT_EQ(empty.store().paths().sweep_leftovers(), 0u);
}

} // namespace

} // namespace recovery_test
