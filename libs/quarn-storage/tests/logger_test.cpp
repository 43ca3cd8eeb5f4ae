#include "quarn_storage/logger.hpp"

#include "test_support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace logger_test {

namespace {

namespace fs = std::filesystem;
using quarn_json::Value;
using quarn_storage::logger::Fields;
using quarn_storage::logger::format_line;
using quarn_storage::logger::Logger;
using quarn_storage::logger::LogLevel;
using quarn_storage::testing::file_mode;
using quarn_storage::testing::read_file;
using quarn_storage::testing::ScopedUmask;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The member keys of one line, in order, and the parsed object.
quarn_json::Object parse_line(const std::string& line) {
    auto v = quarn_json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v || !v->is_object()) return {};
    return v->get_object();
}

std::vector<std::string> keys_of(const quarn_json::Object& o) {
    std::vector<std::string> keys;
    for (const auto& m : o)
        keys.emplace_back(m.key());
    return keys;
}

std::string msg_of(const std::string& line) {
    auto o = parse_line(line);
    return std::string(o.at("msg").get_string());
}

TEST(CoreLog, KeepsTheLastFiveHundredLines) {
    TempDir dir;
    auto log = Logger::create(dir.path(), false);
    for (int i = 1; i <= 501; ++i)
        log->info("event " + std::to_string(i));
    auto recent = log->recent_events();
    ASSERT_EQ(recent.size(), 500u);
    EXPECT_EQ(msg_of(recent.front()), "event 2");
    EXPECT_EQ(msg_of(recent.back()), "event 501");
    auto [since_zero, seq] = log->events_since(0);
    EXPECT_EQ(seq, 501u);
    EXPECT_EQ(since_zero, recent);

    for (int i = 502; i <= 600; ++i)
        log->info("event " + std::to_string(i));
    struct Case {
        std::uint64_t since;
        std::size_t count;
        std::string first;
    };
    const Case cases[] = {
        {550, 50, "event 551"}, {50, 500, "event 101"}, {0, 500, "event 101"},
        {599, 1, "event 600"},  {600, 0, ""},           {601, 0, ""},
        {1'000'000, 0, ""},
    };
    for (const auto& c : cases) {
        auto [lines, now] = log->events_since(c.since);
        EXPECT_EQ(now, 600u);
        ASSERT_EQ(lines.size(), c.count) << c.since;
        if (c.count > 0) {
            EXPECT_EQ(msg_of(lines.front()), c.first);
            EXPECT_EQ(msg_of(lines.back()), "event 600");
        }
    }
}

TEST(CoreLog, LineFormat) {
    struct Case {
        const char* name;
        LogLevel level;
        std::string message;
        Fields fields;
        std::vector<std::string> keys;
        std::string expected_tail; // the line after the 24-character time stamp member
    };
    const Case cases[] = {
        {"no fields",
         LogLevel::Info,
         "M",
         {},
         {"ts", "level", "msg"},
         R"(,"level":"info","msg":"M"})"},
        {"one string field",
         LogLevel::Debug,
         "M",
         {{"addr", Value("127.0.0.1:1")}},
         {"ts", "level", "msg", "addr"},
         R"(,"level":"debug","msg":"M","addr":"127.0.0.1:1"})"},
        {"field replaces level in place",
         LogLevel::Warn,
         "M",
         {{"level", Value(7)}},
         {"ts", "level", "msg"},
         R"(,"level":7,"msg":"M"})"},
        {"repeated key keeps first place, last value",
         LogLevel::Error,
         "M",
         {{"a", Value(1)}, {"b", Value(true)}, {"a", Value("two")}},
         {"ts", "level", "msg", "a", "b"},
         R"(,"level":"error","msg":"M","a":"two","b":true})"},
        {"field named msg",
         LogLevel::Info,
         "M",
         {{"msg", Value(nullptr)}},
         {"ts", "level", "msg"},
         R"(,"level":"info","msg":null})"},
        {"nested values compact",
         LogLevel::Info,
         "M",
         {{"o", quarn_json::parse(R"({"z":[1,2.5,{"k":null}],"a":"x"})").value()}},
         {"ts", "level", "msg", "o"},
         R"(,"level":"info","msg":"M","o":{"z":[1,2.5,{"k":null}],"a":"x"}})"},
        {"escapes",
         LogLevel::Info,
         "say \"hi\"\nnext\x01\\/\xC3\xA9",
         {},
         {"ts", "level", "msg"},
         R"(,"level":"info","msg":"say \"hi\"\nnext\u0001\\/)"
         "\xC3\xA9\"}"},
    };
    const RE2 ts_member(R"(\{"ts":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto log = Logger::create(dir.path(), false);
        log->log(c.level, c.message, c.fields);
        const std::string line = log->recent_events().at(0);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_TRUE(RE2::PartialMatch(line.substr(0, 32), "^" + ts_member.pattern())) << line;
        EXPECT_EQ(line.substr(32), c.expected_tail);
        EXPECT_EQ(keys_of(parse_line(line)), c.keys);
        // The file holds the same line and a line feed.
        EXPECT_EQ(read_file(dir / "logs" / "main.log"), line + "\n");
    }
    // format_line is the same rule with a given time stamp.
    EXPECT_EQ(format_line("T", LogLevel::Warn, "m", {{"x", Value(1.0)}}),
              R"({"ts":"T","level":"warn","msg":"m","x":1.0})");
}

TEST(CoreLog, FileGrowsByAppendingAndKeepsItsMode) {
    TempDir dir;
    ScopedUmask mask(022);
    {
        auto log = Logger::create(dir.path(), false);
        EXPECT_FALSE(fs::exists(dir / "logs")); // nothing on disk before the first event
        log->info("one");
    }
    auto again = Logger::create(dir.path(), false);
    again->info("two");
    const auto lines = split_lines(read_file(dir / "logs" / "main.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(msg_of(lines[0]), "one");
    EXPECT_EQ(msg_of(lines[1]), "two");
    EXPECT_EQ(file_mode(dir / "logs" / "main.log"), 0644u);
    EXPECT_EQ(file_mode(dir / "logs"), 0755u);
}

TEST(CoreLog, UnwritableDataFolderLosesOnlyTheFileCopy) {
    TempDir dir;
    // A file where the data folder should be: no folder can be made under it.
    write_file(dir / "data", "not a folder");
    auto log = Logger::create(dir / "data", false);
    int hook_calls = 0;
    log->set_error_hook([&] { ++hook_calls; });
    log->log(LogLevel::Error, "first");
    EXPECT_FALSE(log->log_dir().has_value());
    EXPECT_EQ(log->recent_events().size(), 1u);
    EXPECT_EQ(hook_calls, 1);

    // Every later event tries again.
    fs::remove(dir / "data");
    fs::create_directory(dir / "data");
    log->log(LogLevel::Error, "second");
    EXPECT_EQ(hook_calls, 2);
    const auto lines = split_lines(read_file(dir / "data" / "logs" / "main.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(msg_of(lines[0]), "second");
}

TEST(CoreLog, ErrorHookRunsOnceAfterTheLineIsStored) {
    TempDir dir;
    auto log = Logger::create(dir.path(), false);
    std::vector<std::string> seen_in_buffer, seen_in_file;
    log->set_error_hook([&] {
        seen_in_buffer.push_back(msg_of(log->recent_events().back()));
        seen_in_file.push_back(msg_of(split_lines(read_file(dir / "logs" / "main.log")).back()));
        // The hook may log itself: no lock is held.
        log->info("from the hook");
    });
    for (LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn})
        log->log(level, "quiet");
    EXPECT_TRUE(seen_in_buffer.empty());
    log->log(LogLevel::Error, "boom");
    EXPECT_EQ(seen_in_buffer, std::vector<std::string>{"boom"});
    EXPECT_EQ(seen_in_file, std::vector<std::string>{"boom"});
    EXPECT_EQ(msg_of(log->recent_events().back()), "from the hook");

    log->set_error_hook(nullptr);
    log->log(LogLevel::Error, "unhooked");
    EXPECT_EQ(seen_in_buffer.size(), 1u);
}

TEST(CoreLog, EchoSendsErrorsToStandardError) {
    TempDir dir;
    auto log = Logger::create(dir.path(), true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log->log(LogLevel::Warn, "careful");
    log->log(LogLevel::Error, "broken");
    log->log(LogLevel::Info, "fine");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto out_lines = split_lines(out);
    const auto err_lines = split_lines(err);
    ASSERT_EQ(out_lines.size(), 2u);
    EXPECT_EQ(msg_of(out_lines[0]), "careful");
    EXPECT_EQ(msg_of(out_lines[1]), "fine");
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(msg_of(err_lines[0]), "broken");
    EXPECT_EQ(out_lines[0], log->recent_events()[0]);
}

TEST(CoreLog, ConcurrentEventsStayWholeLines) {
    TempDir dir;
    auto log = Logger::create(dir.path(), false);
    constexpr int kThreads = 6, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                log->info("t" + std::to_string(t),
                          {{"i", Value(i)}, {"pad", Value(std::string(300, 'p'))}});
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const auto lines = split_lines(read_file(dir / "logs" / "main.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> unique;
    for (const auto& line : lines) {
        auto o = parse_line(line);
        unique.insert(std::string(o.at("msg").get_string()) + "/" +
                      std::to_string(o.at("i").to_number<int>()));
    }
    EXPECT_EQ(unique.size(), lines.size());
    EXPECT_EQ(log->events_since(0).second, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(CoreLog, RotatesAtTheSizeBound) {
    TempDir dir;
    constexpr std::uint64_t kBound = 4096;
    auto log = Logger::create(dir.path(), false, kBound);
    for (int i = 0; i < 200; ++i)
        log->info("line " + std::to_string(i));
    const fs::path main = dir / "logs" / "main.log";
    const fs::path old = dir / "logs" / "main.1.log";
    ASSERT_TRUE(fs::exists(old));
    EXPECT_LE(fs::file_size(main), kBound);
    EXPECT_LE(fs::file_size(old), kBound);
    // The newest line is the last one of main.log, and lines continue across the two files.
    const auto newer = split_lines(read_file(main));
    const auto older = split_lines(read_file(old));
    ASSERT_FALSE(newer.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(msg_of(newer.back()), "line 199");
    const int first_newer = std::stoi(msg_of(newer.front()).substr(5));
    EXPECT_EQ(msg_of(older.back()), "line " + std::to_string(first_newer - 1));
    // A single line larger than the bound is still written whole.
    log->info(std::string(2 * kBound, 'L'));
    EXPECT_EQ(msg_of(split_lines(read_file(main)).back()), std::string(2 * kBound, 'L'));
}

TEST(CoreLog, RemovedLogFileIsMadeAgain) {
    TempDir dir;
    auto log = Logger::create(dir.path(), false);
    log->info("before");
    fs::remove_all(dir / "logs");
    log->info("after");
    const auto lines = split_lines(read_file(dir / "logs" / "main.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(msg_of(lines[0]), "after");
}

TEST(CoreLog, PlantedLinkIsNotWrittenThrough) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    write_file(dir / "elsewhere", "untouched\n");
    const fs::path main = dir / "logs" / "main.log";
    fs::create_symlink(dir / "elsewhere", main);
    auto log = Logger::create(dir.path(), false);
    ::testing::internal::CaptureStderr();
    log->info("first");
    log->info("second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched\n");
    EXPECT_TRUE(fs::is_symlink(main));
    EXPECT_EQ(log->recent_events().size(), 2u) << "the lines stay in memory";
    // Standard error is told once what happened, naming the file.
    const auto said = split_lines(err);
    ASSERT_EQ(said.size(), 1u) << err;
    EXPECT_NE(said[0].find(main.string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("symbolic link"), std::string::npos) << said[0];

    // Once the link is gone the log is made afresh.
    fs::remove(main);
    log->info("third");
    const auto lines = split_lines(read_file(main));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(msg_of(lines[0]), "third");
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched\n");
}

TEST(CoreLog, NonRegularFileIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    const fs::path main = dir / "logs" / "main.log";
    ASSERT_EQ(::mkfifo(main.c_str(), 0600), 0);
    // A reader on the pipe, so that a log that opened it would not block but write into it.
    const int reader = ::open(main.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto log = Logger::create(dir.path(), false);
    ::testing::internal::CaptureStderr();
    log->info("into the pipe?");
    const std::string err = ::testing::internal::GetCapturedStderr();
    char buffer[256];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_LE(n, 0) << "nothing reaches the pipe";
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    EXPECT_EQ(log->recent_events().size(), 1u);
}

} // namespace

} // namespace logger_test
