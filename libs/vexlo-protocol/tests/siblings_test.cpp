#include "vexlo_protocol/scan.hpp"
#include "vexlo_protocol/siblings.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_log/log.hpp"
#include "quarn_process/gone.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace siblings_test {
namespace {

namespace fs = std::filesystem;
using namespace vexlo_protocol;
using namespace vexlo_protocol::siblings;
using quarn_test::TempDir;

manifest::VexloPlugin plugin(const std::string& id, const std::string& launch) {
    manifest::VexloPlugin m;
    m.schema = "vexlo-plugin/1";
    m.id = id;
    m.name = "App " + id;
    m.version = "1.0.0";
    m.publisher = "Example";
    m.api_version = 1;
    m.core_api = "v1";
    m.icon.png = "icon-256.png";
    m.launch.path = launch;
    m.launch.single_instance = true;
    m.ipc = {"http-loopback", "/v1/vexlo"};
    m.verbs.offers = {{"track.open", 1}};
    m.verbs.accepts = {{"analysis.result", 1, {}, {}, {}}};
    return m;
}

roots::VexloRoots roots_in(const TempDir& dir) {
    return {dir / "data" / "vexlo", dir / "run" / "vexlo"};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path self_exe() {
    return fs::read_symlink("/proc/self/exe");
}

struct EnvCase {
    std::optional<std::string> data_home, home, runtime;
    std::optional<std::pair<std::string, std::string>> roots;
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

TEST(VexloRoots, ComeFromTheEnvironment) {
    std::vector<EnvCase> cases = {
        {"/x/data", "/home/u", "/run/user/1000",
         std::pair{"/x/data/vexlo", "/run/user/1000/vexlo"}},
        {"relative", "/home/u", std::nullopt,
         std::pair{"/home/u/.local/share/vexlo", "/home/u/.local/share/vexlo/run"}},
        {std::nullopt, "/home/u", "relative",
         std::pair{"/home/u/.local/share/vexlo", "/home/u/.local/share/vexlo/run"}},
        {std::nullopt, "", "/run/user/1", std::nullopt},
        {"rel", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        set_or_unset("XDG_DATA_HOME", c.data_home);
        set_or_unset("HOME", c.home);
        set_or_unset("XDG_RUNTIME_DIR", c.runtime);
        auto r = roots::VexloRoots::for_user();
        ASSERT_EQ(r.has_value(), c.roots.has_value());
        if (!r) continue;
        EXPECT_EQ(r->data, c.roots->first);
        EXPECT_EQ(r->run, c.roots->second);
    }
    ::setenv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local", 1);
    auto w = roots::VexloRoots::from_env(true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->run, w->data / "run");

    roots::VexloRoots r{"/d", "/r"};
    EXPECT_EQ(r.app_dir("../evil").error().text(), "unsafe vexlo app id \"../evil\"");
    EXPECT_EQ(r.app_dir("a/b").error().text(), "unsafe vexlo app id \"a/b\"");
    EXPECT_EQ(*r.advert_path("com.example.app"), fs::path("/r/com.example.app.json"));
}

TEST(VexloFiles, AtomicWritesLeaveOldOrNewAndNothingElse) {
    TempDir dir;
    auto missing = fsio::write_atomic(dir / "no" / "file.json", "x", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().op, "create");
    EXPECT_NE(missing.error().path.find("/no/.file.json."), std::string::npos);
    EXPECT_TRUE(missing.error().path.ends_with(".tmp"));

    fs::create_directories(dir / "target");
    auto onto_folder = fsio::write_atomic(dir / "target", "x", false);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().op, "rename");
    EXPECT_EQ(onto_folder.error().path, (dir / "target").native());
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{dir / "target"});

    ASSERT_TRUE(fsio::write_atomic(dir / "a.json", "one", true));
    ASSERT_TRUE(fsio::write_atomic(dir / "a.json", "two", true));
    EXPECT_EQ(slurp(dir / "a.json"), "two");
    struct stat st {};
    ::stat((dir / "a.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::vector<fs::path> synced;
void note_sync(const fs::path& path) {
    synced.push_back(path);
}

// Writers share the user's folders with every other program: what one that died left is swept
// at the next write of the same file, a live writer's fresh temporary stays, and the new file's
// name is on the device before the write counts as done.
TEST(VexloFiles, AWriteSweepsWhatDeadWritersLeftAndSyncsItsFolder) {
    TempDir dir;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = ".a.json." + std::to_string(gone) + ".3.tmp";
    const std::string live = ".a.json." + std::to_string(::getppid()) + ".0.tmp";
    // A live process's number on a temporary older than any write: a dead writer's, the number
    // given again since (pid 1 in a sandbox, say).
    const std::string reused = ".a.json.1.7.tmp";
    for (const auto& name : {dead, live, reused, std::string(".b.json.1.1.tmp"),
                             std::string(".a.json.x.1.tmp"), std::string("a.json.tmp")})
        std::ofstream(dir / name) << "left";
    for (const auto& name : {reused, std::string(".b.json.1.1.tmp")})
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));

    synced.clear();
    quarn_storage::atomic::testing::set_sync_observer(&note_sync);
    const auto written = fsio::write_atomic(dir / "a.json", "new", false);
    quarn_storage::atomic::testing::set_sync_observer(nullptr);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(slurp(dir / "a.json"), "new");
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_FALSE(fs::exists(dir / reused));
    for (const auto& kept : {live, std::string(".b.json.1.1.tmp"), std::string(".a.json.x.1.tmp"),
                             std::string("a.json.tmp")})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), dir.path()) << "the folder is synced after the rename";
}

TEST(VexloRegistration, WritesHealsAndLeavesAlone) {
    TempDir dir;
    const auto r = roots_in(dir);
    const auto m = plugin("com.example.app", "/opt/app/run");
    const registry::Files icon{{"icon-256.png", {0x89, 'P', 'N', 'G', 0, 1}}};
    const ::mode_t old = ::umask(022);
    EXPECT_EQ(*registry::ensure_registered(r, m, icon), registry::Registration::Written);
    ::umask(old);
    const fs::path folder = r.data / "apps" / "com.example.app";
    const fs::path file = folder / "vexlo-plugin.json";
    EXPECT_EQ(slurp(file), manifest::to_pretty_text(m));
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const auto first_mtime = fs::last_write_time(file);

    EXPECT_EQ(*registry::ensure_registered(r, m, icon), registry::Registration::Unchanged);
    EXPECT_EQ(fs::last_write_time(file), first_mtime);

    const registry::Files other_icon{{"icon-256.png", {1, 2, 3}}};
    EXPECT_EQ(*registry::ensure_registered(r, m, other_icon), registry::Registration::Unchanged);
    EXPECT_EQ(slurp(folder / "icon-256.png"), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(fs::last_write_time(file), first_mtime);

    // Another layout, member order and an unknown member: still the same manifest.
    std::string relaid = quarn_json::to_string(manifest::to_value(m));
    relaid.insert(1, "\"homepage\":\"x\",");
    { std::ofstream(file, std::ios::trunc) << relaid; }
    EXPECT_EQ(*registry::ensure_registered(r, m, icon), registry::Registration::Unchanged);

    auto renamed = m;
    renamed.name = "Edited";
    { std::ofstream(file, std::ios::trunc) << manifest::to_pretty_text(renamed); }
    EXPECT_EQ(*registry::ensure_registered(r, m, icon), registry::Registration::Healed);
    EXPECT_EQ(slurp(file), manifest::to_pretty_text(m));

    fs::remove(file);
    EXPECT_EQ(*registry::ensure_registered(r, m, icon), registry::Registration::Written);
}

TEST(VexloRegistration, RefusesBeforeWritingAnything) {
    TempDir dir;
    const auto r = roots_in(dir);
    for (std::string name : {"icons/a.png", ".icon.png"}) {
        auto refused =
            registry::ensure_registered(r, plugin("com.example.app", "/opt/a"), {{name, {1}}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "unsafe icon file name \"" + name + "\"");
    }
    auto v2 = plugin("com.example.app", "/opt/a");
    v2.api_version = 2;
    auto refused = registry::ensure_registered(r, v2, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "refused: apiVersion 2 is not supported (this app speaks 1)");
    EXPECT_FALSE(fs::exists(r.data));
}

TEST(VexloRegistry, ListsOnlyUsableSiblingsSorted) {
    TempDir dir;
    const auto r = roots_in(dir);
    const std::string exe = self_exe().native();
    auto sink = std::make_shared<quarn_log::MemorySink>();
    quarn_log::ScopedSink scoped(sink);
    auto write = [&](const std::string& folder, const manifest::VexloPlugin& m) {
        fs::create_directories(r.data / "apps" / folder);
        std::ofstream(r.data / "apps" / folder / "vexlo-plugin.json")
            << manifest::to_pretty_text(m);
    };
    write("com.a.one", plugin("com.a.one", exe));
    write("com.b.two", plugin("com.b.other", exe));
    write("com.c.three", plugin("com.c.three", "/nowhere/run"));
    fs::create_directories(r.data / "apps" / "zz");
    write("Bad Name", plugin("com.d.four", exe));
    write("com.self.me", plugin("com.self.me", exe));
    write("Com.Upper", plugin("Com.Upper", exe));
    write("com.e.schema", plugin("com.e.schema", exe));
    {
        std::ofstream(r.data / "apps" / "com.e.schema" / "vexlo-plugin.json", std::ios::trunc)
            << R"({"schema":"vexlo-plugin/2"})";
    }
    auto found = registry::read_registry(r, "com.self.me");
    std::vector<std::string> ids;
    for (const auto& f : found)
        ids.push_back(f.manifest.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Com.Upper", "com.a.one"}));
    std::vector<std::string> notes;
    for (const auto& e : sink->events())
        if (e.target == "vexlo_protocol::siblings::registry") notes.push_back(e.message);
    EXPECT_EQ(notes.size(), 3u);
    auto has = [&](const std::string& s) {
        return std::find(notes.begin(), notes.end(), s) != notes.end();
    };
    EXPECT_TRUE(has("vexlo sibling skipped: id \"com.b.other\" != dir \"com.b.two\""));
    EXPECT_TRUE(has("vexlo sibling skipped: launch.path \"/nowhere/run\" is missing"));
    EXPECT_TRUE(has("vexlo sibling skipped: unknown schema Some(\"vexlo-plugin/2\")"));
}

manifest::run::VexloRun advert_for(const std::string& id, std::uint32_t pid, const std::string& exe,
                                   std::uint16_t port) {
    return {"vexlo-run/1",
            id,
            pid,
            exe,
            port,
            "0123456789abcdef0123456789abcdef",
            "2024-05-01T10:00:00.123Z",
            pair::store::generate_token()};
}

TEST(VexloAdvert, WritesPrivatelyReadsAndRemoves) {
    TempDir dir;
    const auto r = roots_in(dir);
    const ::mode_t old = ::umask(0);
    auto run = advert_for("com.example.app", 4242, "/opt/app/run", 8080);
    ASSERT_TRUE(advert::write_advert(r, run));
    ::umask(old);
    struct stat st {};
    ::stat(r.run.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((r.run / "com.example.app.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(r.run / "com.example.app.json"), manifest::run::to_pretty_text(run));
    auto read = advert::read_advert(r, "com.example.app");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(std::get<manifest::error::Valid<manifest::run::VexloRun>>(**read).record, run);

    auto bad = run;
    bad.pid = 0;
    bad.port = 0;
    bad.id = "com.example.bad";
    auto refused = advert::write_advert(r, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "refused: run advert pid is invalid: must be a process id above 0; run advert port "
              "is invalid: must be 1-65535");
    EXPECT_FALSE(fs::exists(r.run / "com.example.bad.json"));

    ASSERT_TRUE(advert::remove_advert(r, "com.example.app"));
    ASSERT_TRUE(advert::remove_advert(r, "com.example.app")); // already gone
    EXPECT_FALSE(*advert::read_advert(r, "com.example.app"));
    fs::create_directories(r.run / "com.folder.app.json");
    EXPECT_FALSE(*advert::read_advert(r, "com.folder.app"));
    EXPECT_FALSE(advert::read_advert(r, "../x"));
}

// A listening loopback socket of this process.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(bool v6 = false) {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(fd, 4);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(fd, 4);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() { ::close(fd); }
};

// A child that has ended and was not reaped yet, and later one that is gone.
pid_t zombie() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    EXPECT_TRUE(quarn_test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        const auto close = all.rfind(')');
        return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
    }));
    return pid;
}

TEST(VexloDiscovery, JudgesAdvertsAgainstTheProcessTable) {
    TempDir dir;
    const auto r = roots_in(dir);
    const std::string exe = self_exe().native();
    const std::string id = "com.example.app";
    fs::create_directories(r.data / "apps" / id);
    std::ofstream(r.data / "apps" / id / "vexlo-plugin.json")
        << manifest::to_pretty_text(plugin(id, exe));
    auto registered = registry::read_registry(r, "");
    ASSERT_EQ(registered.size(), 1u);
    const auto& sib = registered[0];
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto raw = [&](const std::string& text) {
        fs::create_directories(r.run);
        std::ofstream(r.run / (id + ".json"), std::ios::trunc) << text;
    };
    auto reason = [](const scan::AdvertVerdict& v) {
        if (auto* m = std::get_if<scan::Mismatch>(&v)) return "mismatch: " + m->reason;
        if (auto* i = std::get_if<scan::Invalid>(&v)) return "invalid: " + i->reason;
        return std::string("index ") + std::to_string(v.index());
    };

    EXPECT_TRUE(std::holds_alternative<scan::NoAdvert>(scan::judge(r, sib)));
    raw("[]");
    EXPECT_EQ(reason(scan::judge(r, sib)), "invalid: not a valid manifest: expected an object");
    raw(R"({"schema":"vexlo-run/2"})");
    EXPECT_EQ(reason(scan::judge(r, sib)), "invalid: schema Some(\"vexlo-run/2\")");
    raw(R"({"id":"x"})");
    EXPECT_EQ(reason(scan::judge(r, sib)), "invalid: schema None");

    Listener v4;
    ASSERT_TRUE(advert::write_advert(r, advert_for("com.example.other", self, exe, v4.port)));
    fs::rename(r.run / "com.example.other.json", r.run / (id + ".json"));
    EXPECT_EQ(reason(scan::judge(r, sib)),
              "mismatch: advert id \"com.example.other\" in com.example.app.json");
    EXPECT_TRUE(fs::exists(r.run / (id + ".json")));

    ASSERT_TRUE(advert::write_advert(r, advert_for(id, self, exe, v4.port)));
    auto live = scan::judge(r, sib);
    ASSERT_TRUE(std::holds_alternative<scan::Live>(live)) << reason(live);
    EXPECT_EQ(std::get<scan::Live>(live).owner, siblings::proc_linux::PortOwner::Owned);

    Listener v6(true);
    ASSERT_TRUE(advert::write_advert(r, advert_for(id, self, exe, v6.port)));
    EXPECT_TRUE(std::holds_alternative<scan::Live>(scan::judge(r, sib)));

    // The executable reached through a symbolic link is the same file.
    fs::create_symlink(exe, dir / "link");
    ASSERT_TRUE(advert::write_advert(r, advert_for(id, self, (dir / "link").native(), v4.port)));
    EXPECT_TRUE(std::holds_alternative<scan::Live>(scan::judge(r, sib)));

    std::uint16_t unused = 0;
    {
        Listener gone;
        unused = gone.port;
    }
    ASSERT_TRUE(advert::write_advert(r, advert_for(id, self, exe, unused)));
    EXPECT_EQ(reason(scan::judge(r, sib)), "mismatch: port " + std::to_string(unused) +
                                               " is not owned by pid " + std::to_string(self));

    ASSERT_TRUE(advert::write_advert(r, advert_for(id, self, "/bin/sh", v4.port)));
    EXPECT_TRUE(std::holds_alternative<scan::Stale>(scan::judge(r, sib)))
        << "the process runs another program";
    EXPECT_FALSE(fs::exists(r.run / (id + ".json")));

    const pid_t z = zombie();
    ASSERT_TRUE(
        advert::write_advert(r, advert_for(id, static_cast<std::uint32_t>(z), exe, v4.port)));
    EXPECT_TRUE(std::holds_alternative<scan::Stale>(scan::judge(r, sib)));
    ::waitpid(z, nullptr, 0);
    ASSERT_TRUE(
        advert::write_advert(r, advert_for(id, static_cast<std::uint32_t>(z), exe, v4.port)));
    auto sink = std::make_shared<quarn_log::MemorySink>();
    quarn_log::ScopedSink scoped(sink);
    auto all = scan::rescan(r, "");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<scan::Stale>(all[0].verdict));
    EXPECT_TRUE(std::holds_alternative<scan::NoAdvert>(scan::rescan(r, "")[0].verdict));
    EXPECT_TRUE(scan::rescan(r, id).empty());
}

TEST(VexloDiscovery, ProcessStateIsTakenAfterTheLastParenthesis) {
    // A running process whose name holds ") Z" is alive.
    TempDir dir;
    const fs::path odd = dir / "x) Z y";
    fs::create_symlink("/bin/sleep", odd);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(odd.c_str(), "sleep", "30", nullptr);
        ::_exit(127);
    }
    EXPECT_TRUE(quarn_test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        return all.find("(x) Z y)") != std::string::npos;
    }));
    EXPECT_TRUE(quarn_process::alive(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(quarn_process::alive(pid));
}

} // namespace
} // namespace siblings_test
