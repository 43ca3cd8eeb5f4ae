// Sidecar processes: spawning the real fake sidecar, its log file, output pumps, error tail,
// line observers, exit reports, kill requests and the clean-up of its process group.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/port.hpp"
#include "quarn_sidecar/spawn.hpp"
#include "quarn_sidecar/stderr_observer.hpp"
#include "quarn_test/child_port.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <semaphore>

namespace process_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using spawn::ChildExit;
using spawn::KillSignal;
using spawn::SidecarChild;

class ProcessTest : public ::testing::Test {
protected:
    ProcessTest() : pack(dir / "plugins", "vx.test.fake", "1.0.0") {
        env.plugins_root = dir / "plugins";
        env.log_dir = dir / "logs";
        env.thread_count = [] { return 3u; };
        env.stderr_observers = std::make_shared<stderr_observer::StderrObserverSlot>();
        runtime_parts.executor = rt.executor();
        runtime_parts.log = log::Log(log);
    }

    spawn::SpawnConfig config(std::vector<std::string> args, std::uint16_t fixed_port = 0) {
        spawn::SpawnConfig c;
        c.spec.bin = pack.bin;
        if (!args.empty()) c.spec.args = std::move(args);
        c.plugin_id = pack.id;
        c.version = pack.version;
        c.secret = "0123456789abcdef0123456789abcdef0123456789abcdef";
        c.port = fixed_port ? fixed_port : quarn_test::child_port();
        return c;
    }

    std::expected<SidecarChild, spawn::SpawnError> spawn(const spawn::SpawnConfig& c) {
        return rt.sync([&] { return spawn::spawn_sidecar(c, env, runtime_parts); });
    }

    ChildExit wait_exit(const SidecarChild& child) {
        return rt.sync([&] { return child.wait_exit(); });
    }

    void settle(const SidecarChild& child) {
        rt.sync([&] { return child.after_stdio(5000); });
    }

    fs::path log_file() const { return dir / "logs" / "sidecar-vx.test.fake.log"; }

    TempDir dir;
    FakePack pack;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    spawn::SpawnEnv env;
    TestRuntime rt;
    quarn_sidecar::Runtime runtime_parts;
};

TEST_F(ProcessTest, OutputGoesToTheLogAfterTheLaunchLineAndTheExitIsReported) {
    const auto c =
        config({"--stdout", "to out\\n", "--stderr", "to err\\n", "--exit-before-listen", "3"});
    auto child = spawn(c);
    ASSERT_OK(child);
    EXPECT_TRUE(child->pid());
    const ChildExit exit = wait_exit(*child);
    EXPECT_EQ(exit, (ChildExit{3, std::nullopt}));
    settle(*child);
    EXPECT_TRUE(eventually([&] {
        return read_text(log_file()).find("=== exit code=3 signal=null @ ") != std::string::npos;
    }));
    const std::string text = read_text(log_file());
    EXPECT_TRUE(text.starts_with("\n=== launch ")) << text;
    EXPECT_NE(text.find(" :: bin/fake --stdout to out\\n --stderr to err\\n --exit-before-listen 3 "
                        "--port " +
                        std::to_string(c.port) + " (port " + std::to_string(c.port) + ") ===\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("to out\n"), std::string::npos);
    EXPECT_NE(text.find("to err\n"), std::string::npos);
    EXPECT_EQ(child->stderr_tail(), "to err\n");
    EXPECT_EQ(child->exit_status(), exit);
}

TEST_F(ProcessTest, EachLaunchAppendsToTheSameLog) {
    for (int i = 0; i < 2; ++i) {
        auto child = spawn(config({"--stdout", "run\\n", "--exit-before-listen", "0"}));
        ASSERT_TRUE(child);
        wait_exit(*child);
        settle(*child);
    }
    EXPECT_TRUE(eventually([&] {
        const std::string text = read_text(log_file());
        std::size_t launches = 0, exits = 0;
        for (auto at = text.find("=== launch"); at != std::string::npos;
             at = text.find("=== launch", at + 1))
            ++launches;
        for (auto at = text.find("=== exit"); at != std::string::npos;
             at = text.find("=== exit", at + 1))
            ++exits;
        return launches == 2 && exits == 2;
    }));
    EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
}

TEST_F(ProcessTest, ErrorTailKeepsTheLast4096Bytes) {
    // 5000 bytes whose kept part starts inside a two-byte character.
    const std::string text = std::string(903, 'x') + "\xC3\xA9" + std::string(4095, 'y');
    ASSERT_EQ(text.size(), 5000u);
    auto child = spawn(config({"--stderr", text, "--exit-before-listen", "1"}));
    ASSERT_TRUE(child);
    wait_exit(*child);
    settle(*child);
    EXPECT_EQ(child->stderr_tail(), "\xEF\xBF\xBD" + std::string(4095, 'y'));
}

TEST_F(ProcessTest, ObserverSeesErrorLinesInOrderWithoutCarriageReturns) {
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::string> asked;
    std::latch last(2);
    env.stderr_observers->install(
        [&](std::string_view id) -> std::optional<stderr_observer::LineObserver> {
            {
                std::lock_guard lock(m);
                asked.emplace_back(id);
            }
            if (id != "vx.test.fake") return std::nullopt;
            return [&](const std::string& line) {
                {
                    std::lock_guard lock(m);
                    lines.push_back(line);
                }
                last.count_down();
            };
        });
    auto child = spawn(config({"--stderr", "a\\r\\nb", "--exit-before-listen", "0"}));
    ASSERT_TRUE(child);
    wait_exit(*child);
    settle(*child);
    last.wait();
    std::lock_guard lock(m);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"vx.test.fake"}));
    EXPECT_NE(read_text(log_file()).find("a\r\nb"), std::string::npos);
}

TEST_F(ProcessTest, BlockedObserverNeverSlowsThePumps) {
    std::latch release(1);
    std::atomic<int> seen{0};
    // The observer thread owns the observer and drops it once it has drained the channel.
    std::binary_semaphore drained{0};
    env.stderr_observers->install(
        [&](std::string_view) -> std::optional<stderr_observer::LineObserver> {
            std::shared_ptr<void> ends(nullptr, [&](void*) { drained.release(); });
            return [&, ends = std::move(ends)](const std::string&) {
                release.wait();
                ++seen;
            };
        });
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += "line\\n";
    auto child = spawn(config({"--stderr", many, "--exit-before-listen", "0"}));
    ASSERT_TRUE(child);
    wait_exit(*child);
    settle(*child);
    // Every byte reached the log while the observer was stuck on its first line. (The exit
    // line may land between two chunks of output.)
    std::string text = read_text(log_file());
    const auto exit_at = text.find("=== exit");
    ASSERT_NE(exit_at, std::string::npos);
    text.erase(exit_at, text.find("===\n", exit_at + 3) + 4 - exit_at);
    std::size_t count = 0;
    for (auto at = text.find("line\n"); at != std::string::npos; at = text.find("line\n", at + 1))
        ++count;
    EXPECT_EQ(count, 3000u);
    release.count_down();
    // The channel kept 1024 lines (plus the one the observer may have taken before it filled);
    // the rest were dropped.
    ASSERT_TRUE(drained.try_acquire_for(10s));
    EXPECT_GE(seen.load(), 1024);
    EXPECT_LE(seen.load(), 1025);
}

TEST_F(ProcessTest, SignalEndsAreNamed) {
    auto child = spawn(config({"--signal-after", "20", "--signal", "SEGV"}));
    ASSERT_TRUE(child);
    EXPECT_EQ(wait_exit(*child), (ChildExit{std::nullopt, "SIGSEGV"}));
    EXPECT_TRUE(eventually([&] {
        return read_text(log_file()).find("=== exit code=null signal=SIGSEGV @ ") !=
               std::string::npos;
    }));
}

TEST_F(ProcessTest, KillRequests) {
    // Forced while running: ends by SIGKILL, and every waiter sees the same record.
    const auto cfg = config({"--ignore-sigterm"});
    auto child = spawn(cfg);
    ASSERT_TRUE(child);
    // Listening means the sidecar has set up its signal handling.
    ASSERT_TRUE(eventually(
        [&] { return port::listener_of(cfg.port, *child->pid()) == port::Listener::Owned; }));
    EXPECT_FALSE(child->exit_status());
    child->kill(KillSignal::Graceful); // ignored by this sidecar
    ASSERT_TRUE(eventually([&] {
        return read_text(log_file()).find("fake sidecar: SIGTERM ignored") != std::string::npos;
    }));
    EXPECT_FALSE(child->exit_status());
    // The awaitable operators need a strand on a multi-threaded run time.
    auto both = boost::asio::co_spawn(
        boost::asio::make_strand(rt.executor()),
        [&]() -> boost::asio::awaitable<std::tuple<ChildExit, ChildExit>> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto first = child->wait_exit();
            auto second = child->wait_exit();
            co_return co_await (std::move(first) && std::move(second));
        },
        boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return child->exit_waiters() == 2; }));
    child->kill(KillSignal::Force);
    const auto [a, b] = both.get();
    const std::pair<ChildExit, ChildExit> waiting{a, b};
    EXPECT_EQ(waiting.first, (ChildExit{std::nullopt, "SIGKILL"}));
    EXPECT_EQ(waiting.second, waiting.first);
    EXPECT_EQ(child->exit_status(), waiting.first);
    EXPECT_TRUE(process_gone(*child->pid()));
    // Once ended, kill requests do nothing.
    child->kill(KillSignal::Graceful);
    child->kill(KillSignal::Force);
    EXPECT_EQ(wait_exit(*child), waiting.first);

    // Graceful on a sidecar that honours it.
    auto polite = spawn(config({}));
    ASSERT_TRUE(polite);
    polite->kill(KillSignal::Graceful);
    EXPECT_EQ(wait_exit(*polite), (ChildExit{std::nullopt, "SIGTERM"}));
}

TEST_F(ProcessTest, ChildSeesTheLaunchContract) {
    const auto c = config({"--env-out", (dir / "env.json").string(), "--exit-before-listen", "0"});
    auto child = spawn(c);
    ASSERT_TRUE(child);
    wait_exit(*child);
    const auto seen = read_json(dir / "env.json");
    ASSERT_TRUE(seen.is_object());
    const auto& env_seen = seen.at("env").as_object();
    EXPECT_EQ(env_seen.at("QUARN_SESSION").as_string(), c.secret);
    if (!std::getenv("OMP_NUM_THREADS")) {
        EXPECT_EQ(env_seen.at("OMP_NUM_THREADS").as_string(), "3");
    }
    EXPECT_TRUE(env_seen.contains("OMP_WAIT_POLICY"));
    EXPECT_FALSE(env_seen.contains("GGML_BACKEND") && !std::getenv("GGML_BACKEND"));
    EXPECT_TRUE(env_seen.contains("PATH")); // inherited
    EXPECT_EQ(fs::path(std::string(seen.at("cwd").as_string())), fs::canonical(pack.version_dir));
    // Its own process group.
    EXPECT_EQ(seen.at("pgid"), seen.at("pid"));
    const auto& argv = seen.at("argv").as_array();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2].as_string(), "--port");
    EXPECT_EQ(argv.back().as_string(), std::to_string(c.port));
}

TEST_F(ProcessTest, WhatIsLeftOfTheGroupDiesWithTheSidecar) {
    auto child = spawn(config({"--spawn-grandchild", (dir / "grandchild").string()}));
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return !read_text(dir / "grandchild").empty(); }));
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_text(dir / "grandchild")));
    quarn_test::KillOnExit guard{{static_cast<pid_t>(grandchild)}};
    EXPECT_FALSE(process_gone(grandchild));
    // The sidecar alone ends, by a signal from outside once the grandchild is seen alive (an end
    // on a timer of its own could come first on a busy machine).
    ASSERT_TRUE(child->pid());
    ASSERT_EQ(::kill(static_cast<pid_t>(*child->pid()), SIGTERM), 0);
    EXPECT_EQ(wait_exit(*child), (ChildExit{std::nullopt, "SIGTERM"}));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(ProcessTest, SpawnFailuresWriteNoLaunchLine) {
    struct Case {
        const char* name;
        std::function<void(spawn::SpawnConfig&)> prepare;
        std::string text;
    };
    const fs::path missing = pack.version_dir / "bin" / "missing";
    const fs::path plain = pack.version_dir / "bin" / "plain";
    std::ofstream(plain) << "not a program";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(pack.version_dir / "app");
    std::ofstream(pack.version_dir / "app" / "main.js") << "";
    const std::vector<Case> cases{
        {"missing program", [](spawn::SpawnConfig& c) { c.spec.bin = "bin/missing"; },
         "failed to spawn " + missing.string() + ": No such file or directory"},
        {"not executable", [](spawn::SpawnConfig& c) { c.spec.bin = "bin/plain"; },
         "failed to spawn " + plain.string() + ": Permission denied"},
        {"node runtime missing",
         [this](spawn::SpawnConfig& c) {
             c.spec.bin = "app/main.js";
             env.node_runtime = dir / "no-node";
         },
         "app/main.js is a Node script and the configured Node runtime " +
             (dir / "no-node").string() + " does not exist"},
        {"missing version folder", [](spawn::SpawnConfig& c) { c.version = "9.9.9"; },
         "failed to spawn " +
             (dir / "plugins" / "vx.test.fake" / "9.9.9" / "bin" / "fake").string() +
             ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto cfg = config({});
        c.prepare(cfg);
        auto child = spawn(cfg);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error().display(), c.text) << c.name;
        EXPECT_FALSE(fs::exists(log_file())) << c.name;
        env.node_runtime.reset();
    }
}

TEST_F(ProcessTest, LogFolderProblems) {
    // No log folder: nothing written, nothing said.
    env.log_dir.reset();
    auto quiet = spawn(config({"--exit-before-listen", "0"}));
    ASSERT_TRUE(quiet);
    wait_exit(*quiet);
    EXPECT_FALSE(fs::exists(dir / "logs"));
    EXPECT_EQ(log->count("sidecar log could not be opened"), 0u);

    // A log folder that cannot be made: one warning, and the sidecar still runs.
    std::ofstream(dir / "file") << "x";
    env.log_dir = dir / "file" / "logs";
    auto child = spawn(config({"--exit-before-listen", "4"}));
    ASSERT_TRUE(child);
    EXPECT_EQ(wait_exit(*child), (ChildExit{4, std::nullopt}));
    const auto warnings = log->with_message("sidecar log could not be opened");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "quarn_sidecar::spawn");
    EXPECT_EQ(warnings[0].fields.at("id").as_string(), "vx.test.fake");
    EXPECT_FALSE(warnings[0].fields.at("error").as_string().empty());
}

TEST_F(ProcessTest, PlantedLinkInTheLogFolderIsNotWrittenThrough) {
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "elsewhere") << "untouched\n";
    fs::create_symlink(dir / "elsewhere", log_file());
    auto child = spawn(config({"--stdout", "out\\n", "--exit-before-listen", "5"}));
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(wait_exit(*child), (ChildExit{5, std::nullopt}));
    settle(*child);
    EXPECT_EQ(read_text(dir / "elsewhere"), "untouched\n");
    EXPECT_TRUE(fs::is_symlink(log_file()));
    // The Core log says what happened; the sidecar runs without a log of its own.
    const auto warnings = log->with_message("sidecar log could not be opened");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].fields.at("error").as_string().find("symbolic link"), std::string::npos)
        << warnings[0].fields.at("error");
}

TEST_F(ProcessTest, NonRegularLogFileIsRefused) {
    fs::create_directories(dir / "logs");
    ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
    // A reader on the pipe, so that a log that opened it would not block but write into it.
    const int reader = ::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto child = spawn(config({"--stdout", "out\\n", "--exit-before-listen", "0"}));
    ASSERT_TRUE(child) << child.error().display();
    EXPECT_EQ(wait_exit(*child), (ChildExit{0, std::nullopt}));
    settle(*child);
    char buffer[256];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_LE(n, 0) << "nothing reaches the pipe";
    const auto warnings = log->with_message("sidecar log could not be opened");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].fields.at("error").as_string().find("not a regular file"),
              std::string::npos)
        << warnings[0].fields.at("error");
}

TEST(LineFeedTest, SplitsLinesAndDropsBeyondCapacity) {
    std::mutex m;
    std::vector<std::string> lines;
    std::binary_semaphore holding{0};
    std::latch release(1);
    std::atomic<bool> first{true};
    // The observer thread owns the observer and drops it once it has drained the channel.
    std::binary_semaphore drained{0};
    std::shared_ptr<void> ends(nullptr, [&](void*) { drained.release(); });
    auto feed = stderr_observer::LineFeed::start(
        "vx.x", [&, ends = std::move(ends)](const std::string& line) {
            if (first.exchange(false)) {
                holding.release();
                release.wait();
            }
            std::lock_guard lock(m);
            lines.push_back(line);
        });
    ASSERT_TRUE(feed);
    feed->push("one\r\ntw");
    feed->push("o\n\nthree\r\r\n");
    ASSERT_TRUE(holding.try_acquire_for(10s)); // the observer holds "one"
    for (int i = 0; i < 1100; ++i)
        feed->push("x\n");
    feed->push("tail\xFF");
    std::move(*feed).finish();
    release.count_down();
    ASSERT_TRUE(drained.try_acquire_for(10s));
    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 1025u); // "one" taken, then the 1024 the channel holds
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "three\r");
    EXPECT_EQ(lines[4], "x");
    EXPECT_EQ(lines.back(), "x"); // "tail" did not fit
}

TEST(LineFeedTest, LastPartialLineIsSentByFinish) {
    std::mutex m;
    std::vector<std::string> lines;
    std::latch done(2);
    auto feed = stderr_observer::LineFeed::start("vx.x", [&](const std::string& line) {
        {
            std::lock_guard lock(m);
            lines.push_back(line);
        }
        done.count_down();
    });
    ASSERT_TRUE(feed);
    feed->push("a\r\nb\xC3");
    std::move(*feed).finish();
    done.wait();
    std::lock_guard lock(m);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
}

TEST(ObserverSlotTest, EmptyUntilInstalled) {
    stderr_observer::StderrObserverSlot slot;
    EXPECT_FALSE(slot.observer_for("vx.a"));
    slot.install([](std::string_view id) -> std::optional<stderr_observer::LineObserver> {
        if (id == "vx.a") return [](const std::string&) {};
        return std::nullopt;
    });
    EXPECT_TRUE(slot.observer_for("vx.a"));
    EXPECT_FALSE(slot.observer_for("vx.b"));
    slot.install({});
    EXPECT_FALSE(slot.observer_for("vx.a"));
}

} // namespace

} // namespace process_test
