// Quarn's real Core (the Core harness, started as the desktop program starts it, with
// QUARN_VEXLO_REGISTER=1) and the sibling test program, two real processes sharing one test's
// per-user folders: registration and the advert, pairing through the Core's sibling listener
// with the consent text checked word for word (verified through /proc, unverified for a copied
// executable and for one that is not the manifest's), a verb call, unpairing twice, the pairs
// file that the first grant moved aside, and the advert gone after the Core stops; callers that
// hand their connection to the registered program and take it back, or run as another user.
#include "real_core.hpp"

#include "quarn_process/launch.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace vexlo_two_process_test {
namespace {

namespace fs = std::filesystem;
using quarn_test::TempDir;

struct Step {
    std::string step;
    unsigned status = 0;
    std::string body;
};

std::vector<Step> steps(const std::string& output) {
    std::vector<Step> out;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto v = quarn_json::parse(line);
        if (!v || !v->is_object()) continue;
        out.push_back({std::string(v->at("step").as_string()),
                       static_cast<unsigned>(v->at("status").to_number<unsigned>()),
                       std::string(v->at("body").as_string())});
    }
    return out;
}

// The test's own per-user folders under `dir`, the page the harness serves, and registration
// with the maker's other applications switched on.
void per_user_folders(const TempDir& dir) {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("QUARN_VEXLO_REGISTER", "1", 1);
    fs::create_directories(dir / "dist");
    std::ofstream(dir / "dist" / "index.html") << "<!doctype html><title>t</title>";
}

std::string consent(const std::string& label, const std::string& exe) {
    return "Sib 1.0.0 (" + label + ") wants to work with Quarn.\n\nApp: " + exe +
           "\nIt will send to Quarn: analysis.result\nIt will receive from Quarn: track.open\n\n"
           "Allow it?\n----\n";
}

TEST(VexloTwoProcess, PairsCallsAndUnpairsThroughTheRealCore) {
    TempDir dir;
    per_user_folders(dir);
    const fs::path profile = dir / "profile";
    fs::create_directories(profile / "vexlo");
    const std::string corrupt = "{\"schema\":\"vexlo-pairs/1\",\"pairs\":\"not a list\"}";
    std::ofstream(profile / "vexlo" / "pairs.json") << corrupt;
    const fs::path questions = dir / "questions.txt";
    const fs::path quarn_advert = dir / "run" / "vexlo" / "com.vexlovexlo.quarn.json";

    auto harness = quarn_desktop_test::launch_harness(
        {"--dist", (dir / "dist").native(), "--profile", profile.native(), "--vexlo", "allow",
         "--vexlo-questions", questions.native()});
    ASSERT_TRUE(harness) << "the harness did not start";
    // The read end stays open for the drain's whole life: it is released to it.
    quarn_desktop_test::OutputDrain drain(harness->out.release());
    ASSERT_TRUE(
        quarn_test::eventually([&] { return drain.has("{\"core\":"); }, std::chrono::seconds(60)));
    ASSERT_TRUE(
        quarn_test::eventually([&] { return fs::exists(quarn_advert); }, std::chrono::seconds(60)));
    const fs::path own = dir / "data" / "vexlo" / "apps" / "com.vexlovexlo.quarn";
    EXPECT_TRUE(fs::exists(own / "vexlo-plugin.json"));
    EXPECT_TRUE(fs::exists(own / "icon-256.png"));

    const std::string sibling = VEXLO_TEST_SIBLING;
    ASSERT_EQ(child::run({sibling, "register", "--id", "com.example.sibling"}).status, 0);
    auto first = child::run(
        {sibling, "pair", "--id", "com.example.sibling", "--target", "com.vexlovexlo.quarn"});
    ASSERT_EQ(first.status, 0) << first.output;
    auto s = steps(first.output);
    ASSERT_EQ(s.size(), 4u) << first.output;
    EXPECT_EQ(s[0].status, 200u) << s[0].body;
    EXPECT_EQ(s[1].status, 404u);
    EXPECT_EQ(s[1].body,
              R"({"ok":false,"error":"Quarn did not ask for this result","code":"not_found"})");
    EXPECT_EQ(s[2].status, 200u) << s[2].body;
    EXPECT_EQ(s[3].status, 403u);
    EXPECT_EQ(s[3].body,
              R"({"ok":false,"error":"this pairing was revoked","code":"device_revoked"})");
    EXPECT_EQ(quarn_test::read_file(questions), consent("Verified", sibling));

    // The pairs file of an earlier run that could not be read was moved aside, not overwritten.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(profile / "vexlo"))
        if (const std::string name = e.path().filename().native();
            name.starts_with("pairs.json.") && name.ends_with(".corrupt"))
            aside.push_back(quarn_test::read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{corrupt});

    // A copy of the sibling's program is another executable than the registered one.
    fs::create_directories(dir / "copy");
    const fs::path copy = dir / "copy" / "vexlo_test_sibling";
    fs::copy_file(sibling, copy);
    fs::permissions(copy, fs::perms::owner_all);
    fs::remove(questions);
    auto copied = child::run(
        {copy.native(), "pair", "--id", "com.example.sibling", "--target", "com.vexlovexlo.quarn"});
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(quarn_test::read_file(questions), consent("Unverified", copy.native()));

    // A manifest that launches another program than the caller.
    ASSERT_EQ(child::run({sibling, "register", "--id", "com.example.other", "--launch", "/bin/sh"})
                  .status,
              0);
    fs::remove(questions);
    auto other = child::run(
        {sibling, "pair", "--id", "com.example.other", "--target", "com.vexlovexlo.quarn"});
    ASSERT_EQ(other.status, 0) << other.output;
    EXPECT_EQ(quarn_test::read_file(questions), consent("Unverified", sibling));

    // Closing its standard input stops the harness the way the program exits.
    harness->in = quarn_storage::UniqueFd();
    auto reaped = harness->process->reap();
    ASSERT_TRUE(reaped);
    EXPECT_FALSE(fs::exists(quarn_advert));
}

// A caller that forks after connecting, so that its parent can become the registered program
// while the child asks: two processes hold the connection, and the question says so instead of
// naming the registered program as verified. A program that asks under ever new ids is limited
// as the one program it is, and a name cannot turn the question's text around.
TEST(VexloTwoProcess, ForgedAndFloodingCallersAreToldForWhatTheyAre) {
    TempDir dir;
    per_user_folders(dir);
    const fs::path profile = dir / "profile";
    const fs::path questions = dir / "questions.txt";
    const fs::path quarn_advert = dir / "run" / "vexlo" / "com.vexlovexlo.quarn.json";
    auto harness = quarn_desktop_test::launch_harness(
        {"--dist", (dir / "dist").native(), "--profile", profile.native(), "--vexlo", "allow",
         "--vexlo-questions", questions.native()});
    ASSERT_TRUE(harness) << "the harness did not start";
    quarn_desktop_test::OutputDrain drain(harness->out.release());
    ASSERT_TRUE(
        quarn_test::eventually([&] { return fs::exists(quarn_advert); }, std::chrono::seconds(60)));

    const std::string sibling = VEXLO_TEST_SIBLING;
    ASSERT_EQ(child::run({sibling, "register", "--id", "com.example.sibling"}).status, 0);
    fs::create_directories(dir / "copy");
    const fs::path copy = dir / "copy" / "vexlo_test_sibling";
    fs::copy_file(sibling, copy);
    fs::permissions(copy, fs::perms::owner_all);

    auto forged = child::run({copy.native(), "pair-forked", "--id", "com.example.sibling",
                              "--target", "com.vexlovexlo.quarn", "--exec", sibling});
    ASSERT_EQ(forged.status, 0) << forged.output;
    const std::string asked = quarn_test::read_file(questions);
    EXPECT_TRUE(asked.starts_with("Sib 1.0.0 (Unverified) wants to work with Quarn.")) << asked;
    // Both programs that hold the connection are named.
    EXPECT_NE(asked.find(sibling), std::string::npos) << asked;
    EXPECT_NE(asked.find(copy.native()), std::string::npos) << asked;

    // One program under twelve ids: five questions in the minute, then refusals.
    fs::remove(questions);
    std::vector<unsigned> statuses;
    for (int i = 0; i < 12; ++i) {
        auto one =
            child::run({copy.native(), "pair", "--id", "com.example.flood" + std::to_string(i),
                        "--target", "com.vexlovexlo.quarn", "--stay", "1"});
        ASSERT_EQ(one.status, 0) << one.output;
        const auto s = steps(one.output);
        ASSERT_FALSE(s.empty()) << one.output;
        statuses.push_back(s[0].status);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 5)
        << ::testing::PrintToString(statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429u), 7)
        << ::testing::PrintToString(statuses);
    const std::string flood = quarn_test::read_file(questions);
    std::size_t shown = 0;
    for (auto at = flood.find("----"); at != std::string::npos; at = flood.find("----", at + 4))
        ++shown;
    EXPECT_EQ(shown, 5u) << flood;

    // A right-to-left override in the name is not shown.
    fs::remove(questions);
    auto mirrored = child::run({sibling, "pair", "--id", "com.example.sibling", "--target",
                                "com.vexlovexlo.quarn", "--name", "Sib\u202e(deifirevnU)"});
    ASSERT_EQ(mirrored.status, 0) << mirrored.output;
    EXPECT_EQ(quarn_test::read_file(questions),
              consent("Verified", sibling).replace(0, 3, "Sib(deifirevnU)"));

    harness->in = quarn_storage::UniqueFd();
    ASSERT_TRUE(harness->process->reap());
}

// A caller that sends its pair request but the last byte, starts the registered program with the
// connection inherited, lets go of its own copy as the last byte goes, and takes the connection
// back (pidfd_getfd) while the user is being asked: the registered program alone held it when it
// was looked at, but the answer reaches another holder, and it carries no token. The same caller
// run as another user is never verified, although the registered program alone holds the
// connection. Either way no pairing is kept.
// `user`: the caller's user id, or empty for this user; `label`: what its consent says of it.
void taken_back(const std::string& user, const std::string& label) {
    TempDir dir;
    per_user_folders(dir);
    const fs::path profile = dir / "profile";
    const fs::path questions = dir / "questions.txt";
    const fs::path hold = dir / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    // Held open for writing, so that the harness's reads wait for a byte rather than for a writer.
    quarn_storage::UniqueFd answers(::open(hold.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(answers);
    const fs::path quarn_advert = dir / "run" / "vexlo" / "com.vexlovexlo.quarn.json";
    auto harness = quarn_desktop_test::launch_harness(
        {"--dist", (dir / "dist").native(), "--profile", profile.native(), "--vexlo", "allow",
         "--vexlo-questions", questions.native(), "--vexlo-hold", hold.native()});
    ASSERT_TRUE(harness) << "the harness did not start";
    quarn_desktop_test::OutputDrain drain(harness->out.release());
    ASSERT_TRUE(
        quarn_test::eventually([&] { return fs::exists(quarn_advert); }, std::chrono::seconds(60)));
    const auto advert = quarn_json::parse(quarn_test::read_file(quarn_advert));
    ASSERT_TRUE(advert && advert->is_object());
    const std::string port = std::to_string(advert->at("port").to_number<unsigned>());
    const std::string intro(advert->at("introSecret").as_string());

    const std::string sibling = VEXLO_TEST_SIBLING;
    ASSERT_EQ(child::run({sibling, "register", "--id", "com.example.sibling"}).status, 0);
    // The caller is another program than the registered one, one that another user may run too.
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir / "copy");
    const fs::path copy = dir / "copy" / "vexlo_test_sibling";
    fs::copy_file(sibling, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    fs::remove(questions);
    quarn_process::Spec spec;
    spec.program = copy;
    if (!user.empty()) spec.args = {"as-user", user};
    for (const std::string& a :
         std::vector<std::string>{"pair-handed", "--id", "com.example.sibling", "--port", port,
                                  "--intro", intro, "--exec", sibling})
        spec.args.push_back(a);
    spec.in = quarn_process::Stdio::pipe();
    spec.out = quarn_process::Stdio::pipe();
    auto caller = quarn_process::launch(spec);
    ASSERT_TRUE(caller);
    quarn_desktop_test::OutputDrain said(caller->out.release());
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            return fs::exists(questions) && quarn_test::read_file(questions).ends_with("----\n");
        },
        std::chrono::seconds(60)))
        << said.text();
    // The registered program alone held the connection when it was looked at.
    EXPECT_EQ(quarn_test::read_file(questions), consent(label, sibling));
    ASSERT_EQ(::write(caller->in.get(), "take\n", 5), 5);
    ASSERT_TRUE(
        quarn_test::eventually([&] { return said.has("\"taken\""); }, std::chrono::seconds(30)))
        << said.text();
    // The user allows.
    ASSERT_EQ(::write(answers.get(), "y", 1), 1);
    ASSERT_TRUE(quarn_test::eventually([&] { return said.has("\"step\":\"pair\""); },
                                       std::chrono::seconds(60)))
        << said.text();
    ASSERT_TRUE(caller->process->reap());
    const auto s = steps(said.text());
    ASSERT_EQ(s.size(), 3u) << said.text();
    EXPECT_EQ(s[1].body, "ok") << "the connection was not taken back";
    EXPECT_EQ(s[2].step, "pair");
    EXPECT_EQ(s[2].status, 403u);
    EXPECT_EQ(s[2].body, R"({"ok":false,"error":"the calling program changed while the user )"
                         R"(was asked","code":"caller_changed"})");
    // No pairing of the caller's id is kept, active or revoked, beyond what never reached it.
    const fs::path pairs = profile / "vexlo" / "pairs.json";
    if (fs::exists(pairs)) {
        const auto doc = quarn_json::parse(quarn_test::read_file(pairs));
        ASSERT_TRUE(doc && doc->is_object());
        for (const auto& row : doc->at("pairs").as_array()) {
            const auto* revoked = row.as_object().if_contains("revoked");
            EXPECT_TRUE(revoked && revoked->is_bool() && revoked->get_bool())
                << quarn_test::read_file(pairs);
        }
    }

    harness->in = quarn_storage::UniqueFd();
    ASSERT_TRUE(harness->process->reap());
}

TEST(VexloTwoProcess, AConnectionTakenBackWhileTheUserIsAskedGetsNoToken) {
    taken_back("", "Verified");
}

// A suite of its own, so that CTest shows it skipped where it cannot run.
TEST(VexloTwoProcessAnotherUser, ACallerOfAnotherUserIsNeverVerified) {
    if (::geteuid() != 0) GTEST_SKIP() << "a caller of another user needs the tests to run as root";
    taken_back("65534", "Unverified");
}

} // namespace
} // namespace vexlo_two_process_test
