#include "quarn_storage/diag/bundle.hpp"
#include "quarn_storage/diag/profile.hpp"

#include "test_support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

namespace diag_bundle_test {

namespace {

namespace fs = std::filesystem;
using quarn_storage::diag::bundle::build_bundle;
using quarn_storage::diag::bundle::BundleInputs;
using quarn_storage::diag::bundle::DiagBundle;
using quarn_storage::diag::bundle::get_install_id;
using quarn_storage::diag::bundle::log_tails;
using quarn_storage::diag::bundle::LogTails;
using quarn_storage::diag::redact::DiagLevel;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

// The rule written the slow way: split at every line feed, keep the last `count` pieces, join.
std::string reference_tail(const std::string& text, std::size_t count) {
    std::vector<std::string> pieces{""};
    for (char c : text) {
        if (c == '\n')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    const std::size_t from = pieces.size() > count ? pieces.size() - count : 0;
    std::string out;
    for (std::size_t i = from; i < pieces.size(); ++i) {
        if (i > from) out += '\n';
        out += pieces[i];
    }
    return out;
}

TEST(LogTails, ListsOnlyLogFilesInNameOrder) {
    TempDir dir;
    fs::create_directories(dir / "logs" / "old.log");
    write_file(dir / "logs" / "shell.log", "s1\ns2\n");
    write_file(dir / "logs" / "main.log", "m1\nm2");
    write_file(dir / "logs" / "notes.txt", "n");
    write_file(dir / "logs" / "UPPER.LOG", "u");
    write_file(dir / "logs" / ".log", "dot");
    write_file(dir / "logs" / "log", "short");
    const LogTails tails = log_tails(dir.path(), 120);
    const LogTails expected{
        {".log", "dot"}, {"main.log", "m1\nm2"}, {"old.log", ""}, {"shell.log", "s1\ns2\n"}};
    EXPECT_EQ(tails, expected);
    EXPECT_TRUE(log_tails(dir / "missing", 10).empty());
}

TEST(LogTails, CutsTheLastLinesReadingFromTheEnd) {
    // Lines long enough that the cut falls in an earlier block than the end of the file.
    std::string long_lines;
    for (int i = 0; i < 3000; ++i)
        long_lines += "line " + std::to_string(i) + std::string(90, '.') + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"final line feed", "a\nb\nc\n", 2},
        {"no final line feed", "a\nb\nc", 2},
        {"fewer lines than asked", "a\nb", 10},
        {"exactly as many pieces", "a\nb\nc", 3},
        {"only line feeds", "\n\n\n\n", 2},
        {"empty file", "", 5},
        {"count zero", "a\nb", 0},
        {"carriage returns kept", "a\r\nb\r\nc\r\n", 2},
        {"across read blocks", long_lines, 1500},
        {"all of a large file", long_lines, 5000},
        {"one line of a large file", long_lines, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "logs");
        write_file(dir / "logs" / "main.log", c.text);
        EXPECT_EQ(log_tails(dir.path(), c.count).at("main.log"), reference_tail(c.text, c.count));
    }
}

TEST(LogTails, DecodesWithReplacementAndSkipsLinks) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    write_file(dir / "logs" / "bad.log", "ok\nbroken \xFF\xE2\x82 end\n");
    write_file(dir / "secret.txt", "not a log\n");
    fs::create_symlink(dir / "secret.txt", dir / "logs" / "link.log");
    const LogTails tails = log_tails(dir.path(), 2);
    EXPECT_EQ(tails.at("bad.log"), "broken \xEF\xBF\xBD\xEF\xBF\xBD end\n");
    // A link in the log folder is never followed out of it.
    EXPECT_EQ(tails.at("link.log"), "");
}

TEST(InstallId, MadeOnceAndKept) {
    TempDir dir;
    const std::string first = get_install_id(dir.path());
    const RE2 uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(RE2::FullMatch(first, uuid_v4)) << first;
    EXPECT_EQ(read_file(dir / "diag-install-id"), first);
    EXPECT_EQ(get_install_id(dir.path()), first);

    const std::pair<std::string, std::string> stored[] = {{"  \n\t", ""},
                                                          {"\n id-1 \r\n", "id-1"},
                                                          {"\xE2\x80\x83x\xE3\x80\x80", "x"},
                                                          {"a\xFF", "a\xEF\xBF\xBD"}};
    for (const auto& [content, id] : stored) {
        write_file(dir / "diag-install-id", content);
        EXPECT_EQ(get_install_id(dir.path()), id);
        EXPECT_EQ(read_file(dir / "diag-install-id"), content); // never replaced
    }
    // Unwritable: a new identifier each time, and no failure.
    const std::string a = get_install_id(dir / "missing-folder");
    const std::string b = get_install_id(dir / "missing-folder");
    EXPECT_TRUE(RE2::FullMatch(a, uuid_v4));
    EXPECT_NE(a, b);
}

BundleInputs inputs() {
    BundleInputs in;
    in.app = quarn_json::parse(R"({"version":"1.2.3","title":"Quarn"})").value().get_object();
    in.system = quarn_json::parse(R"({"os":"linux","home":"/home/ann/q"})").value().get_object();
    in.plugins = quarn_json::parse(R"([{"id":"p","prompt":"x"}])").value();
    in.health = quarn_json::Value(nullptr);
    return in;
}

TEST(DiagBundleBuild, NoteAndRedactionFollowTheLevel) {
    TempDir dir;
    fs::create_directories(dir / "logs");
    std::string log;
    for (int i = 0; i < 500; ++i)
        log += "{\"msg\":\"m" + std::to_string(i) + "\",\"prompt\":\"p\"}\n";
    write_file(dir / "logs" / "main.log", log);

    struct Case {
        const char* name;
        DiagLevel level;
        std::optional<std::string> note;
        std::optional<std::string> expected_note;
        bool note_member;
        std::size_t tail_lines;
    };
    const Case cases[] = {
        {"verbose with note", DiagLevel::Verbose, "see /home/ann/x", "see /home/<user>/x", true,
         400},
        {"verbose with empty note", DiagLevel::Verbose, "", std::nullopt, false, 400},
        {"verbose without note", DiagLevel::Verbose, std::nullopt, std::nullopt, false, 400},
        {"errors with note", DiagLevel::Errors, "private words", "<omitted>", true, 120},
        {"errors without note", DiagLevel::Errors, std::nullopt, "<omitted>", true, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build_bundle(dir.path(), c.level, c.note, inputs());
        ASSERT_TRUE(b.has_value()) << b.error().display();
        EXPECT_EQ(b->schema, 1u);
        EXPECT_EQ(b->level, c.level);
        EXPECT_EQ(b->install_id, get_install_id(dir.path()));
        EXPECT_TRUE(RE2::FullMatch(b->sent_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
        EXPECT_EQ(b->note, c.expected_note);
        EXPECT_EQ(quarn_json::to_string(quarn_json::Value(b->system)),
                  R"({"os":"linux","home":"/home/<user>/q"})");
        const std::string written = quarn_json::to_text(*b);
        EXPECT_EQ(written.find("\"note\"") != std::string::npos, c.note_member);
        // Members in their fixed order.
        const auto parsed = quarn_json::parse(written).value().get_object();
        std::vector<std::string> keys;
        for (const auto& m : parsed)
            keys.emplace_back(m.key());
        std::vector<std::string> expected_keys{"schema", "installId", "level", "sentAt"};
        if (c.note_member) expected_keys.push_back("note");
        for (const char* k : {"app", "system", "plugins", "health", "logs"})
            expected_keys.push_back(k);
        EXPECT_EQ(keys, expected_keys);

        const std::string& tail = b->logs.at("main.log");
        const std::size_t lines =
            static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
        EXPECT_EQ(lines, c.tail_lines - 1); // the file ends in a line feed
        const bool verbose = c.level == DiagLevel::Verbose;
        EXPECT_EQ(tail.find("\"prompt\":\"p\"") != std::string::npos, verbose);
        EXPECT_EQ(b->app.at("title").as_string() == "<omitted>", !verbose);
        EXPECT_EQ(quarn_json::to_string(b->plugins), verbose
                                                         ? R"([{"id":"p","prompt":"x"}])"
                                                         : R"([{"id":"p","prompt":"<omitted>"}])");
    }
}

TEST(DiagBundleRecord, ReaderRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* error; // empty: reads
    };
    const Case cases[] = {
        {"in order",
         R"({"schema":1,"installId":"i","level":"errors","sentAt":"t","app":{},"system":{},"plugins":[],"health":null,"logs":{"a.log":"x"}})",
         ""},
        {"any order, unknown keys ignored, null note",
         R"({"logs":{},"extra":5,"health":1,"plugins":{},"system":{},"app":{},"note":null,"sentAt":"t","level":"verbose","installId":"i","schema":1})",
         ""},
        {"repeated key",
         R"({"schema":1,"schema":1,"installId":"i","level":"errors","sentAt":"t","app":{},"system":{},"plugins":[],"health":null,"logs":{}})",
         "duplicate field `schema`"},
        {"missing key",
         R"({"schema":1,"level":"errors","sentAt":"t","app":{},"system":{},"plugins":[],"health":null,"logs":{}})",
         "missing field `installId`"},
        {"app not an object",
         R"({"schema":1,"installId":"i","level":"errors","sentAt":"t","app":[],"system":{},"plugins":[],"health":null,"logs":{}})",
         "invalid type"},
        {"log tail not text",
         R"({"schema":1,"installId":"i","level":"errors","sentAt":"t","app":{},"system":{},"plugins":[],"health":null,"logs":{"a":1}})",
         "invalid type"},
        {"negative schema",
         R"({"schema":-1,"installId":"i","level":"errors","sentAt":"t","app":{},"system":{},"plugins":[],"health":null,"logs":{}})",
         "invalid value"},
        {"unknown level",
         R"({"schema":1,"installId":"i","level":"loud","sentAt":"t","app":{},"system":{},"plugins":[],"health":null,"logs":{}})",
         "unknown variant `loud`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = quarn_json::from_text<DiagBundle>(c.text);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
    }
}

TEST(DiagProfileFiles, LevelAndReference) {
    using namespace quarn_storage::diag::profile;
    TempDir dir;
    EXPECT_EQ(read_level(dir.path()), DiagLevel::Off);
    EXPECT_EQ(read_last_diag_ref(dir.path()), std::nullopt);
    const std::pair<std::string, DiagLevel> levels[] = {
        {"verbose", DiagLevel::Verbose},
        {" verbose\n", DiagLevel::Verbose},
        {"errors", DiagLevel::Errors},
        {"Verbose", DiagLevel::Off},
        {"off", DiagLevel::Off},
        {"", DiagLevel::Off},
        {"verbose x", DiagLevel::Off},
        {"\xE2\x80\x83"
         "errors\xC2\xA0",
         DiagLevel::Errors},
    };
    for (const auto& [content, level] : levels) {
        write_file(dir / "diag-level", content);
        EXPECT_EQ(read_level(dir.path()), level) << content;
    }
    const std::pair<std::string, std::optional<std::string>> refs[] = {
        {"diag-00aa11", "diag-00aa11"},
        {"  diag-00aa11\n", "diag-00aa11"},
        {"diag-ABCDEF", std::nullopt},
        {"diag-12345", std::nullopt},
        {"diag-" + std::string(64, 'f'), "diag-" + std::string(64, 'f')},
        {"diag-" + std::string(65, 'f'), std::nullopt},
        {"xdiag-00aa11", std::nullopt},
        {"diag-00aa11x", std::nullopt},
    };
    for (const auto& [content, ref] : refs) {
        write_file(dir / "diag-last-ref", content);
        EXPECT_EQ(read_last_diag_ref(dir.path()), ref) << content;
    }
    fs::create_directory(dir / "folder");
    EXPECT_EQ(read_trimmed(dir / "folder"), std::nullopt);
    EXPECT_EQ(read_trimmed(dir / "none"), std::nullopt);
}

} // namespace

} // namespace diag_bundle_test
