// The adoption window in the real program, under Xvfb and a private D-Bus session: a classic
// profile written by the test from the names the inventory knows opens the adoption window in
// place of the main window; "Back up and continue" backs up, verifies and relaunches into the
// main window on the adopted data; the backup view restores, deletes the backup and deletes the
// files a restore set aside, each after its native question (answered by the test's GTK module);
// a kill during the backup is cleaned up by the next launch. The page probe (adopt_probe.js)
// drives each window; pictures of the windows are saved in the test output folder.
#include "program_session.hpp"

#include "../../libs/quarn-adopt/tests/classic_profile.hpp"

#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"
#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace adopt_e2e_test {

namespace fs = std::filesystem;
using namespace quarn_desktop_test;
using quarn_json::Value;

const fs::path kOut = QUARN_E2E_OUT;

std::string host_name() {
    std::string h = slurp("/proc/sys/kernel/hostname");
    while (!h.empty() && (h.back() == '\n' || h.back() == ' '))
        h.pop_back();
    return h;
}

// A process id that names no process now.
std::uint32_t dead_pid() {
    for (std::uint32_t pid = 4000000; pid > 1000; pid -= 7919)
        if (!fs::exists("/proc/" + std::to_string(pid))) return pid;
    return 4194303;
}

// A profile folder as the program resolves it from "--profile-dir=<root>": the data folder is
// "<root>/Quarn", and its backups are written beside it, in <root>.
struct Fixture {
    TempDir dir;
    fs::path root = dir.path() / "profiles";
    fs::path profile = root / "Quarn";
    fs::path wav = profile / "tracks" / "loose.wav";

    // The classic profile, its lock left behind by a classic edition that has ended.
    explicit Fixture(std::size_t extra_documents = 0) {
        quarn_adopt_test::write_classic_profile(profile);
        fs::remove(profile / "SingletonLock");
        fs::create_symlink(host_name() + "-" + std::to_string(dead_pid()),
                           profile / "SingletonLock");
        // A loose recording in the tracks folder, which this edition's library takes as a track.
        write_file(wav, std::string("RIFF") + std::string(4000, 'w'));
        for (std::size_t i = 0; i < extra_documents; ++i)
            quarn_test::write_file(profile / "tracks" / ("t" + std::to_string(i)) /
                                       "generation.json",
                                   "{\"n\":" + std::to_string(i) + "}");
        write_file(dir.path() / "probe.js.in", slurp(QUARN_ADOPT_PROBE));
    }

    // The probe for one launch, with its plan ("probe.js", or `name` for a later launch).
    void plan(const std::string& json, const std::string& name = "probe.js") {
        std::string body = slurp(dir.path() / "probe.js.in");
        const std::string slot = "const plan = __PLAN__;";
        body.replace(body.find(slot), slot.size(), "const plan = " + json + ";");
        write_file(dir.path() / name,
                   "try {\n" + body +
                       "} catch (e) {\n  return { probe_threw: String(e), stack: String(e?.stack "
                       "?? '') };\n}\n");
        fs::remove(dir.path() / "probe.json");
        fs::remove(dir.path() / "probe-adopt.json");
    }

    void answers(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        write_file(dir.path() / "messages.txt", text);
    }

    // Shell lines that set up one launch: the adoption switch, the probe, the GTK module.
    std::string env(const std::string& shot) const {
        const fs::path d = dir.path();
        return "export QUARN_ADOPT_ELECTRON_PROFILE=1 QUARN_NONINTERACTIVE=1\n" + probe_env(d) +
               "export VEXLO_TEST_PROBE_SNAPSHOT=" + (kOut / (shot + ".png")).string() +
               " GTK_MODULES=" QUARN_DIALOG_ANSWER_MODULE " QUARN_TEST_MESSAGE_ANSWERS=" +
               (d / "messages.txt").string() +
               " QUARN_TEST_DIALOG_SEEN=" + (d / "seen.txt").string() + "\n";
    }
    std::string args() const { return "--profile-dir=" + root.string(); }

    // Shell lines that wait for `file`, then keep it as `keep` (when named).
    std::string await_file(const std::string& file, const std::string& keep = {}) const {
        const fs::path f = dir.path() / file;
        std::string s = "end=$(( $(date +%s) + 150 ))\nwhile [ ! -f " + f.string() +
                        " ] && [ $(date +%s) -lt $end ] && kill -0 $pid 2>/dev/null; do sleep "
                        "0.1; done\n";
        if (!keep.empty()) s += "mv " + f.string() + " " + (dir.path() / keep).string() + "\n";
        return s;
    }

    Value read(const std::string& file) const {
        auto v = probe_answer(slurp(dir.path() / file));
        EXPECT_TRUE(v) << file << ": " << v.error();
        if (!v) return quarn_json::Object{};
        return *v;
    }
    std::string seen() const { return slurp(dir.path() / "seen.txt"); }

    std::vector<fs::path> beside(std::string_view prefix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        return out;
    }
};

std::string text_of(const Value& v, const char* key) {
    const auto* f = v.as_object().if_contains(key);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

TEST(AdoptWindow, BeginBacksUpVerifiesAndOpensTheMainWindowOnTheAdoptedData) {
    Fixture fx;
    const std::string classic_queue = slurp(fx.profile / "generation-queue.json");
    fx.plan(R"({"adopt":"begin"})");
    fx.answers({});
    const auto r = session(fx.env("adopt-window") + start_until(fx.args(), "false", 0) +
                               fx.await_file("probe-adopt.json", "adopt.json") +
                               fx.await_file("probe.json") + stop(fx.dir.path() / "rc.txt"),
                           fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);

    // The adoption window came first, and no Core ran in its launch.
    const Value adopt = fx.read("adopt.json");
    EXPECT_EQ(text_of(adopt, "url"), "quarn-adopt://localhost/index.html");
    EXPECT_EQ(text_of(adopt, "view"), "adopt");
    ASSERT_TRUE(adopt.as_object().contains("targets")) << r.err;
    ASSERT_EQ(adopt.at("targets").as_array().size(), 1u);
    EXPECT_TRUE(
        std::string(adopt.at("targets").at(0).as_string()).starts_with(fx.root.string() + " ("));
    EXPECT_EQ(text_of(adopt.at("statusBefore"), "phase"), "idle");
    EXPECT_EQ(adopt.at("secondBegin"), Value(nullptr));
    EXPECT_EQ(text_of(adopt, "step"), "Backup verified. Opening Quarn…");
    const auto& after = adopt.at("statusAfter");
    EXPECT_EQ(text_of(after, "phase"), "done");
    EXPECT_GT(after.at("total").to_number<std::uint64_t>(), 10u);
    EXPECT_EQ(after.at("done"), after.at("total"));
    EXPECT_EQ(adopt.at("bar").at(0), after.at("done"));
    EXPECT_EQ(adopt.at("bar").at(1), after.at("total"));

    // The relaunch opened the main window on the same profile, whose Core reads the library.
    const Value main = fx.read("probe.json");
    EXPECT_EQ(text_of(main, "url").rfind("wevo://localhost/", 0), 0u) << text_of(main, "url");
    EXPECT_EQ(main.at("available"), Value(true));
    EXPECT_EQ(main.at("library").at("ok"), Value(true)) << quarn_json::to_text(main);

    // The marker names a sealed backup beside the profile; the classic files are where they were.
    const auto marker = quarn_adopt::state::read_marker(fx.profile);
    ASSERT_TRUE(marker);
    ASSERT_TRUE(marker->backup && marker->sealed);
    EXPECT_EQ(fs::path(*marker->backup).parent_path(), fx.root);
    const auto manifest = quarn_adopt::manifest::Manifest::read_sealed(*marker->backup);
    ASSERT_TRUE(manifest);
    const auto kept = std::find_if(manifest->files.begin(), manifest->files.end(),
                                   [](const auto& f) { return f.rel == "generation-queue.json"; });
    ASSERT_NE(kept, manifest->files.end());
    EXPECT_EQ(slurp(manifest->backup_entry(*kept)), classic_queue);
    EXPECT_TRUE(fs::exists(fx.profile / "tracks" / "01ab" / "audio.wav"));
    EXPECT_EQ(fx.beside("shell-adopt-").size(), 1u);
    EXPECT_TRUE(fs::exists(kOut / "adopt-window-adopt.png"));
}

// One adopted profile through the backup view: a cancelled deletion, a restore that relaunches
// into the adoption window, a second adoption that accepts the kept backup, then the deletion of
// the set-aside files and of the backup.
TEST(AdoptWindow, BackupViewRestoresAndDeletesEachAfterItsQuestion) {
    Fixture fx;
    fx.plan(R"({"adopt":"begin"})");
    fx.answers({});
    auto r = session(fx.env("adopt-begin") + start_until(fx.args(), "false", 0) +
                         fx.await_file("probe.json") + stop(),
                     fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto adopted = quarn_adopt::state::read_marker(fx.profile);
    ASSERT_TRUE(adopted && adopted->backup) << r.err;
    const fs::path backup = *adopted->backup;

    // Delete cancelled, then restore confirmed: the program restarts into the adoption window.
    fx.plan(R"({"main":"open","adopt":"look","backup":["backup-delete","backup-restore"]})");
    fx.answers({"cancel", "ok"});
    r = session(fx.env("adopt-restore") + start_until(fx.args(), "false", 0) +
                    fx.await_file("probe.json", "main.json") +
                    fx.await_file("probe-adopt.json", "backup.json") +
                    fx.await_file("probe-adopt.json", "again.json") + stop(),
                fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    EXPECT_EQ(fx.read("main.json").at("opened"), Value("opened"));
    const Value view = fx.read("backup.json");
    EXPECT_EQ(text_of(view, "view"), "backup");
    EXPECT_NE(text_of(view, "summary").find(", in " + backup.string() + "."), std::string::npos)
        << text_of(view, "summary");
    ASSERT_TRUE(view.as_object().contains("actions"));
    const auto& actions = view.at("actions").as_array();
    ASSERT_EQ(actions.size(), 2u) << quarn_json::to_text(view);
    EXPECT_EQ(actions[0], Value("Cancelled. Nothing was changed."));
    const std::string restored(actions[1].as_string());
    EXPECT_TRUE(restored.starts_with("Backup restored. The files it replaced are kept in " +
                                     fx.root.string() + "/shell-pre-restore-"))
        << restored;
    EXPECT_TRUE(restored.ends_with(". Quarn restarts now.")) << restored;
    EXPECT_EQ(fx.seen(),
              "message\tQuarn\tDelete the backup? This cannot be undone.\tQuarn\n"
              "message\tQuarn\tRestore the backup now? Close Quarn (classic) first.\tQuarn\n");
    // The restart offers the takeover again, from the backup that was kept.
    const Value again = fx.read("again.json");
    EXPECT_EQ(text_of(again, "view"), "adopt");
    EXPECT_EQ(again.at("targets").as_array().size(), 1u);
    EXPECT_EQ(again.at("targets").at(0), Value(backup.string()));
    EXPECT_FALSE(quarn_adopt::state::read_marker(fx.profile));
    EXPECT_TRUE(fs::is_directory(backup));
    ASSERT_EQ(fx.beside("shell-pre-restore-").size(), 1u);

    // Adopt again (the sealed backup is accepted), then delete the set-aside files and the
    // backup from the backup view.
    fx.plan(R"({"adopt":"begin","main":"open","backup":["pre-restore-delete","backup-delete"]})");
    fx.answers({"ok", "ok"});
    fs::remove(fx.dir.path() / "seen.txt");
    r = session(fx.env("adopt-delete") + start_until(fx.args(), "false", 0) +
                    fx.await_file("probe-adopt.json", "accept.json") +
                    fx.await_file("probe.json", "main2.json") +
                    fx.await_file("probe-adopt.json", "deleted.json") + stop(),
                fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(fx.read("accept.json"), "step"), "Backup verified. Opening Quarn…");
    EXPECT_EQ(fx.read("main2.json").at("available"), Value(true));
    const Value deleted = fx.read("deleted.json");
    ASSERT_EQ(deleted.at("preRestore").as_array().size(), 1u) << quarn_json::to_text(deleted);
    const auto& done = deleted.at("actions").as_array();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], Value("Deleted the set-aside files in 1 of 1 folders."));
    EXPECT_EQ(done[1], Value("Backup deleted."));
    EXPECT_EQ(fx.seen(), "message\tQuarn\tDelete the files set aside by the restore?\tQuarn\n"
                         "message\tQuarn\tDelete the backup? This cannot be undone.\tQuarn\n");
    EXPECT_TRUE(fx.beside("shell-pre-restore-").empty());
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(quarn_adopt::state::read_marker(fx.profile));
}

TEST(AdoptWindow, AKillDuringTheBackupIsCleanedUpAtTheNextLaunch) {
    Fixture fx(1500); // enough documents that the backup is still running when it is killed
    // And one large document early in the walk, whose copy and digest take a while on any disk
    // (written sparse, so the fixture itself is cheap).
    { std::ofstream big(fx.profile / "diag-large.txt", std::ios::binary); }
    fs::resize_file(fx.profile / "diag-large.txt", 128ull * 1024 * 1024);
    fx.plan(R"({"adopt":"begin-slow"})");
    fx.plan(R"({"adopt":"look"})", "look.js");
    fx.answers({});
    const fs::path d = fx.dir.path();
    const auto r = session(
        fx.env("adopt-killed") + start_until(fx.args(), "false", 0) +
            fx.await_file("probe-adopt.json", "running.json") +
            "kill -KILL $pid; wait $pid\n"
            "ls " +
            fx.profile.string() + "/wevo-adopted.json > " + (d / "marker.txt").string() +
            " 2>/dev/null\nls -d " + fx.root.string() + "/shell-adopt-* > " +
            (d / "left.txt").string() + "\n" + "cp " + (d / "look.js").string() + " " +
            (d / "probe.js").string() + "\n" + start_until(fx.args(), "false", 0) +
            fx.await_file("probe-adopt.json", "after.json") + stop() + "ls -laR " +
            fx.root.string() + "/shell-adopt-* > " + (d / "listing.txt").string() + " 2>&1; true\n",
        d);
    ASSERT_EQ(r.status, 0) << r.err;
    const Value running = fx.read("running.json");
    ASSERT_TRUE(running.at("running").is_object()) << quarn_json::to_text(running);
    EXPECT_GT(running.at("running").at("total").to_number<std::uint64_t>(), 1500u);
    // The kill left a backup folder without its seal; the next launch removed it and offered
    // the takeover again.
    EXPECT_EQ(slurp(d / "marker.txt"), "") << "the backup finished before the kill";
    const std::string left = slurp(d / "left.txt");
    ASSERT_FALSE(left.empty());
    EXPECT_NE(r.err.find("quarn: removed interrupted backup " + fx.root.string() + "/shell-adopt-"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(text_of(fx.read("after.json"), "view"), "adopt");
    const auto after = fx.beside("shell-adopt-");
    EXPECT_TRUE(after.empty()) << slurp(d / "listing.txt") << r.err;
    EXPECT_FALSE(quarn_adopt::state::read_marker(fx.profile));
    EXPECT_TRUE(fs::exists(fx.profile / "tracks" / "01ab" / "audio.wav"));
}

// The classic edition's lock decides before anything is created: one held on another machine
// refuses the start; one left by an ended process does not.
TEST(AdoptWindow, AClassicLockFromAnotherMachineRefusesTheStart) {
    Fixture fx;
    fs::remove(fx.profile / "SingletonLock");
    fs::create_symlink("classic-elsewhere-4242", fx.profile / "SingletonLock");
    fx.plan(R"({})");
    fx.answers({});
    const auto r = session(fx.env("adopt-refused") + "$Q " + fx.args() + "; echo $? > " +
                               (fx.dir.path() / "rc.txt").string() + "\n",
                           fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(fx.dir.path() / "rc.txt"), "2\n");
    EXPECT_NE(r.err.find("quarn: Quarn is already running on this profile (" + fx.profile.string() +
                         "; host classic-elsewhere pid 4242). Close it, then start again."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(fx.profile / "wevo-adopted.json"));
    EXPECT_TRUE(fx.beside("shell-adopt-").empty());
}

} // namespace adopt_e2e_test
