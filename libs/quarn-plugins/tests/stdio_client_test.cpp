// The stdio tool plug-in client against a real child process: the fake plug-in under tests/.
#include "quarn_plugins/stdio/client.hpp"
#include "quarn_plugins/stdio/discover.hpp"
#include "quarn_plugins/stdio/spawn.hpp"
#include "quarn_plugins/stdio/verbs.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/expected.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace stdio_client_test {

namespace {

using namespace std::chrono_literals;
using quarn_plugins::stdio::client::StdioClient;
using quarn_plugins::stdio::discover::Discovered;
using quarn_plugins::stdio::error::StdioError;
using quarn_test::TempDir;
using quarn_test::write_file;
using Kind = StdioError::Kind;
using Client = std::unique_ptr<StdioClient>;
namespace asio = boost::asio;

// A plug-in folder holding a copy of the fake program as bin/fake.
Discovered plugin(const TempDir& dir, std::vector<std::string> args = {},
                  std::string entry = "bin/fake", std::string id = "vx.fake") {
    const auto folder = dir / "plugins" / "fake";
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::copy_file(QUARN_FAKE_STDIO_PLUGIN, folder / "bin" / "fake",
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((folder / "bin" / "fake").c_str(), 0755);
    quarn_json::Array arg_values;
    for (const auto& a : args)
        arg_values.emplace_back(quarn_json::String(a));
    const std::string manifest =
        R"({"manifest_version":1,"id":")" + id + R"(","name":"Fake","entry":{"linux":")" + entry +
        R"("},"ipc":{"kind":"stdio-jsonl","protocol":1,"args":)" +
        quarn_json::to_string(quarn_json::Value(std::move(arg_values))) + "}}";
    write_file(folder / "vexlo-plugin.json", manifest);
    auto found = quarn_plugins::stdio::discover::discover({dir / "plugins"});
    if (found.plugins.size() != 1) throw std::runtime_error("fake plug-in not discovered");
    return found.plugins[0];
}

// Whether the process whose id the fake wrote into its folder is gone.
bool fake_gone(const Discovered& p) {
    std::ifstream in(p.dir / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

using Connected = std::expected<Client, StdioError>;

asio::awaitable<Connected> connect(Discovered p, std::chrono::milliseconds timeout = 5s) {
    return StdioClient::connect(std::move(p), timeout);
}

std::string error_text(const std::expected<quarn_json::Value, StdioError>& r) {
    return r ? std::string("<ok>") : r.error().display();
}

TEST(StdioClient, HelloAnalyzeAndPluginErrors) {
    TempDir dir;
    const auto p = plugin(dir);
    std::filesystem::create_directories(dir / "out");
    auto body = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect(p);
        EXPECT_OK(connected);
        if (!connected) co_return;
        StdioClient& c = **connected;
        EXPECT_EQ(c.hello().plugin_id, "vx.fake");
        EXPECT_EQ(c.hello().version, "0.3.0");
        EXPECT_EQ(c.hello().verbs, std::vector<std::string>{"analyze"});

        auto analysis = co_await quarn_plugins::stdio::verbs::analyze(c, "/music/take.wav",
                                                                      (dir / "out").string(), 5s);
        EXPECT_OK(analysis);
        if (analysis) {
            EXPECT_EQ(analysis->attachment_kind, "loudness");
            EXPECT_EQ(analysis->report_json, (dir / "out" / "report.json").string());
            EXPECT_EQ(analysis->summary.integrated_lufs, -14.25);
            EXPECT_EQ(analysis->summary.findings, 3u);
            EXPECT_FALSE(analysis->summary.key);
        }
        // hello was "1", analyze "2".
        auto who = co_await c.request("whoami", quarn_json::Object{}, 5s);
        EXPECT_EQ(who.value_or(nullptr), quarn_json::Value("3"));

        const std::pair<std::string, std::string> errors[] = {
            {"analysis_failed", "boom (AnalysisFailed)"},
            {"bad_args", "boom (BadArgs)"},
            {"", "boom (Other(\"\"))"},
            {"Analysis_Failed", "boom (Other(\"Analysis_Failed\"))"},
        };
        for (const auto& [code, text] : errors) {
            quarn_json::Object args;
            args.emplace("code", quarn_json::String(code));
            args.emplace("message", "boom");
            auto failed = co_await c.request("fail", quarn_json::Value(std::move(args)), 5s);
            EXPECT_FALSE(failed);
            if (!failed) {
                EXPECT_EQ(failed.error().kind(), Kind::Plugin);
                EXPECT_EQ(failed.error().display(), text);
            }
        }
        EXPECT_TRUE(c.usable()) << "a plug-in's own error leaves it running";
        auto next = co_await c.request("whoami", quarn_json::Object{}, 5s);
        EXPECT_EQ(next.value_or(nullptr), quarn_json::Value("8"));

        c.kill();
        EXPECT_FALSE(c.usable());
        auto after = co_await c.request("whoami", quarn_json::Object{}, 5s);
        EXPECT_EQ(error_text(after), "plugin is no longer usable after an earlier failure");
    };
    quarn_test::run_awaitable(body());
    EXPECT_TRUE(fake_gone(p));
}

TEST(StdioClient, HelloMustNameThisPluginAndProtocolOne) {
    const std::pair<std::string, std::string> cases[] = {
        {"--hello=wrong-id",
         R"(hello mismatch: plugin_id "vx.other" protocol 1 (want "vx.fake", 1))"},
        {"--hello=protocol2",
         R"(hello mismatch: plugin_id "vx.fake" protocol 2 (want "vx.fake", 1))"},
    };
    for (const auto& [mode, text] : cases) {
        TempDir dir;
        const auto p = plugin(dir, {mode});
        auto result = quarn_test::run_awaitable(connect(p));
        ASSERT_FALSE(result) << mode;
        EXPECT_EQ(result.error().kind(), Kind::HelloMismatch);
        EXPECT_EQ(result.error().display(), text);
        EXPECT_TRUE(fake_gone(p)) << mode << ": the process is killed";
    }
}

TEST(StdioClient, SilentAndExitingPlugins) {
    TempDir silent_dir;
    const auto silent = plugin(silent_dir, {"--hello=silent"});
    auto timed_out = quarn_test::run_awaitable(connect(silent, 300ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), Kind::Timeout);
    EXPECT_EQ(timed_out.error().display(), "hello timed out after 300 ms; plugin killed");
    EXPECT_TRUE(fake_gone(silent));
    EXPECT_EQ(StdioError::timeout("analyze", 600000).display(),
              "analyze timed out after 600000 ms; plugin killed");

    TempDir exit_dir;
    const auto exiting = plugin(exit_dir, {"--hello=exit"});
    auto exited = quarn_test::run_awaitable(connect(exiting));
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error().kind(), Kind::Exited);
    EXPECT_EQ(exited.error().display(),
              "plugin exited before answering hello; stderr: starting up\nmissing model files");
}

TEST(StdioClient, StandardErrorTailIsBounded) {
    TempDir dir;
    const auto p = plugin(dir, {"--stderr-flood"});
    auto body = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect(p, 30s);
        EXPECT_OK(connected);
        if (!connected) co_return;
        StdioClient& c = **connected;
        // More lines than the tail keeps, each cut, carriage returns removed.
        quarn_json::Object args;
        args.emplace("lines", 45);
        args.emplace("fill", quarn_json::String(std::string(250, 'f')));
        auto ok = co_await c.request("stderr", quarn_json::Value(std::move(args)), 5s);
        EXPECT_TRUE(ok);
        quarn_json::Object quit;
        quit.emplace("lines", 0);
        auto gone = co_await c.request("exit", quarn_json::Value(std::move(quit)), 5s);
        EXPECT_EQ(gone ? Kind::Io : gone.error().kind(), Kind::Exited);
        const std::string tail = c.stderr_tail();
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            const auto lf = tail.find('\n', start);
            lines.push_back(
                tail.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
        EXPECT_EQ(lines.size(), 40u);
        for (const auto& l : lines) {
            EXPECT_EQ(l.size(), 200u);
            EXPECT_EQ(l.find('\r'), std::string::npos);
        }
        EXPECT_EQ(lines.front(), std::string(200, 'f')) << "lines 5 to 44 of the fill";
    };
    quarn_test::run_awaitable(body());
}

TEST(StdioClient, ResponseLinesAreCheckedStrictly) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"v":1,"id":2,"ok":true})"
         "\n",
         R"(response id 2 does not match request id "2"; plugin killed)"},
        {R"({"id":"2","ok":true})"
         "\n",
         "bad response line: response v none"},
        {R"({"v":2,"id":"2","ok":true})"
         "\n",
         "bad response line: response v 2"},
        {R"({"v":1,"id":"2","ok":false})"
         "\n",
         "bad response line: neither ok nor error"},
        {R"({"v":1,"id":"2"})"
         "\n",
         "bad response line: neither ok nor error"},
        {"log: warming up\n",
         "bad response line: expected value at line 1 column 1: log: warming up"},
        {R"({"v":1,"id":"2","ok":true} trailing)"
         "\n",
         "bad response line: trailing characters at line 1 column 28: "
         R"({"v":1,"id":"2","ok":true} trailing)"},
    };
    for (const auto& [raw, text] : cases) {
        TempDir dir;
        const auto p = plugin(dir);
        auto body = [&]() -> asio::awaitable<void> {
            auto connected = co_await connect(p);
            EXPECT_TRUE(connected);
            if (!connected) co_return;
            quarn_json::Object args;
            args.emplace("text", quarn_json::String(raw));
            auto r = co_await (*connected)->request("raw", quarn_json::Value(std::move(args)), 5s);
            EXPECT_EQ(error_text(r), text) << raw;
            EXPECT_FALSE((*connected)->usable());
            auto after = co_await (*connected)->request("whoami", quarn_json::Object{}, 5s);
            EXPECT_EQ(error_text(after), "plugin is no longer usable after an earlier failure");
        };
        quarn_test::run_awaitable(body());
        EXPECT_TRUE(fake_gone(p)) << raw;
    }
    // Bytes that are not UTF-8 are a read error.
    {
        TempDir dir;
        const auto p = plugin(dir);
        auto body = [&]() -> asio::awaitable<void> {
            auto connected = co_await connect(p);
            if (!connected) co_return;
            quarn_json::Object args;
            args.emplace(
                "hex",
                "7b2276223a312c226964223a2232222c226f6b223a747275652c22726573756c74223a22ff227d0a");
            auto r = co_await (*connected)->request("hex", quarn_json::Value(std::move(args)), 5s);
            EXPECT_EQ(error_text(r), "plugin io: stream did not contain valid UTF-8");
        };
        quarn_test::run_awaitable(body());
        EXPECT_TRUE(fake_gone(p));
    }
    // "ok" true wins over an "error" member.
    TempDir dir;
    const auto p = plugin(dir);
    auto body = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect(p);
        if (!connected) co_return;
        quarn_json::Object args;
        args.emplace("text",
                     R"({"v":1,"id":"2","ok":true,"result":7,"error":{"code":"x"},"extra":1})"
                     "\n");
        auto r = co_await (*connected)->request("raw", quarn_json::Value(std::move(args)), 5s);
        EXPECT_EQ(r.value_or(nullptr), quarn_json::Value(7));
    };
    quarn_test::run_awaitable(body());
}

TEST(StdioClient, ResponseLinesUpToFourMebibytes) {
    TempDir dir;
    const auto p = plugin(dir);
    auto body = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect(p);
        if (!connected) co_return;
        quarn_json::Object exact;
        exact.emplace("bytes", 4u * 1024 * 1024);
        auto big = co_await (*connected)->request("pad", quarn_json::Value(std::move(exact)), 10s);
        EXPECT_TRUE(big) << error_text(big);
        if (big) {
            EXPECT_GT(big->get_string().size(), 4'000'000u);
        }
        quarn_json::Object over;
        over.emplace("bytes", 4u * 1024 * 1024 + 1);
        auto too_big =
            co_await (*connected)->request("nolf", quarn_json::Value(std::move(over)), 10s);
        EXPECT_EQ(error_text(too_big), "bad response line: response line over 4 MiB");
    };
    quarn_test::run_awaitable(body());
    EXPECT_TRUE(fake_gone(p));
}

TEST(StdioClient, TheChildSeesOnlyTheListedEnvironment) {
    ::setenv("QUARN_DATA_DIR", "/secret/profile", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    TempDir dir;
    const auto p = plugin(dir);
    auto body = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect(p);
        if (!connected) co_return;
        auto env = co_await (*connected)->request("env", quarn_json::Object{}, 5s);
        EXPECT_TRUE(env && env->is_object());
        if (!env) co_return;
        const std::set<std::string> allowed(
            std::begin(quarn_plugins::stdio::spawn::kPassedEnvironment),
            std::end(quarn_plugins::stdio::spawn::kPassedEnvironment));
        for (const auto& kv : env->get_object())
            EXPECT_TRUE(allowed.contains(std::string(kv.key()))) << kv.key();
        EXPECT_FALSE(env->get_object().contains("QUARN_DATA_DIR"));
        EXPECT_EQ(env->get_object().at("LANG"), quarn_json::Value("C.UTF-8"));
    };
    quarn_test::run_awaitable(body());
    ::unsetenv("QUARN_DATA_DIR");
}

TEST(StdioClient, OnlyTheEntryInsideTheFolderIsStarted) {
    TempDir outside;
    std::filesystem::copy_file(QUARN_FAKE_STDIO_PLUGIN, outside / "elsewhere");
    ::chmod((outside / "elsewhere").c_str(), 0755);
    TempDir dir;
    auto p = plugin(dir);
    std::filesystem::remove(p.dir / "bin" / "fake");
    std::filesystem::create_symlink(outside / "elsewhere", p.dir / "bin" / "fake");
    auto linked = quarn_test::run_awaitable(connect(p));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display(), "entry bin/fake resolves outside the plugin directory");

    TempDir missing_dir;
    auto missing = plugin(missing_dir);
    missing.manifest.entry = "bin/missing";
    auto r = quarn_test::run_awaitable(connect(missing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Spawn);
    EXPECT_EQ(r.error().display(), "spawn bin/missing: No such file or directory");

    TempDir plain_dir;
    auto not_executable = plugin(plain_dir);
    ::chmod((not_executable.dir / "bin" / "fake").c_str(), 0644);
    auto refused = quarn_test::run_awaitable(connect(not_executable));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Spawn);
    EXPECT_EQ(refused.error().display(),
              "spawn " + std::filesystem::canonical(not_executable.dir / "bin" / "fake").string() +
                  ": Permission denied");

    auto bad_entry = missing;
    bad_entry.manifest.entry = "../bin/fake";
    EXPECT_EQ(quarn_test::run_awaitable(connect(bad_entry)).error().kind(), Kind::EntryOutside);
}

TEST(StdioClient, ReportPathsMustLieUnderTheOutputFolder) {
    TempDir dir;
    const auto p = plugin(dir);
    std::filesystem::create_directories(dir / "out");
    const std::string out = (dir / "out").string();
    const std::pair<std::string, std::string> cases[] = {
        {"escape", "report path " + out + "/../x.json is not under outDir"},
        {"sibling", "report path " + out + "2/x.json is not under outDir"},
        {"relative", "report path report.json is not under outDir"},
        {"dotted-name", "report path " + out + "/notes..md is not under outDir"},
    };
    for (const auto& [file, text] : cases) {
        auto body = [&]() -> asio::awaitable<void> {
            auto connected = co_await connect(p);
            EXPECT_OK(connected);
            if (!connected) co_return;
            auto r = co_await quarn_plugins::stdio::verbs::analyze(**connected, "/music/" + file,
                                                                   out, 5s);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().kind(), Kind::ReportOutside);
                EXPECT_EQ(r.error().display(), text);
            }
        };
        quarn_test::run_awaitable(body());
    }
}

TEST(StdioClient, UnreadableHelloAndAnalyzeAnswers) {
    TempDir hello_dir;
    const auto bad_hello = plugin(hello_dir, {"--hello=malformed"});
    auto refused = quarn_test::run_awaitable(connect(bad_hello));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::BadResponse);
    EXPECT_EQ(refused.error().display(),
              R"(bad response line: hello result: invalid type: string "1", expected u64)");
    EXPECT_TRUE(fake_gone(bad_hello)) << "the process is killed";

    TempDir dir;
    const auto p = plugin(dir);
    std::filesystem::create_directories(dir / "out");
    auto body = [&]() -> asio::awaitable<void> {
        auto connected = co_await connect(p);
        EXPECT_OK(connected);
        if (!connected) co_return;
        auto r = co_await quarn_plugins::stdio::verbs::analyze(**connected, "/music/no-markdown",
                                                               (dir / "out").string(), 5s);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), Kind::BadResponse);
            EXPECT_TRUE(r.error().display().starts_with("bad response line: analyze result: "))
                << r.error().display();
            EXPECT_NE(r.error().display().find("report_md"), std::string::npos)
                << r.error().display();
        }
        // The plug-in answered; what it answered is the caller's to judge.
        EXPECT_TRUE((*connected)->usable());
    };
    quarn_test::run_awaitable(body());
}

} // namespace

} // namespace stdio_client_test
