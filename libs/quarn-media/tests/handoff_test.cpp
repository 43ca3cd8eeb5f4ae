// The hand-off package: its files and their exact contents, digests checked with sha256sum,
// modes, name refusals, an existing destination, and failures (a missing source, a write cut off
// by the file-size limit) that leave nothing behind.
#include "quarn_media/handoff.hpp"

#include "export_support.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/sync_log.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace handoff_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_media::handoff;

std::string hex_of(std::span<const std::byte> b) {
    return quarn_json::ascii::to_hex(b.data(), b.size());
}

// Relative paths of every file and folder under `root`, sorted.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// The Io error's condition, for comparing with std::errc.
bool io_is(const HandoffError& e, std::errc want) {
    const auto* io = std::get_if<HandoffError::Io>(&e.variant());
    return io != nullptr && io->error == want;
}

std::string sha256sum(const fs::path& file) {
    const auto run = child::run({"sha256sum", file.string()});
    if (run.status != 0) throw std::runtime_error(run.output);
    return run.output.substr(0, 64);
}

struct Sources {
    quarn_test::TempDir dir;
    fs::path mix, vocals, drums, midi;
    Sources() {
        mix = dir / "mix.wav";
        vocals = dir / "v.wav";
        drums = dir / "d.wav";
        midi = dir / "idea.mid";
        quarn_test::write_file(
            mix, quarn_test::wav::wav16(2, 44100, wav_fixtures::sine(44100, 0.5, 220, 0.4, 2)));
        quarn_test::write_file(
            vocals, quarn_test::wav::wav16(2, 44100, wav_fixtures::sine(44100, 0.5, 440, 0.2, 2)));
        quarn_test::write_file(
            drums, quarn_test::wav::wav16(2, 44100, wav_fixtures::sine(44100, 0.5, 80, 0.2, 2)));
        quarn_test::write_file(midi, std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xe0", 14));
    }
};

HandoffInput full_input(const Sources& s) {
    HandoffInput in;
    in.bpm = 120;
    in.name = "Night Drive";
    in.title = "Night \"Drive\"";
    in.mix = s.mix;
    in.stems = {{"vocals.wav", s.vocals}, {"drums", s.drums}};
    in.markers = {{"A1", 0, 8, 4}, {"B, \"1\"", 1.0, 16, 4}, {"A2", 0.5, 24.0625, 4}};
    in.midi = HandoffSource{"idea.mid", s.midi};
    in.key = "F#";
    in.mode = "minor";
    in.licence = "CC-BY-4.0";
    in.duration_sec = 183.25;
    return in;
}

TEST(Handoff, WritesEveryFileAndPublishesTheFolderByOneRename) {
    Sources s;
    quarn_test::TempDir parent;
    const HandoffInput input = full_input(s);
    auto result = write_handoff(parent.path(), input);
    ASSERT_TRUE(result) << result.error().display();
    const fs::path folder = parent / "Night Drive hand-off";
    EXPECT_EQ(result->folder, folder);
    EXPECT_EQ(quarn_test::entries(parent.path()),
              (std::vector<std::string>{"Night Drive hand-off"}));
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"Mix.wav", "Night Drive tempo-markers.mid",
                                                      "Night Drive.rpp", "markers.csv", "midi/",
                                                      "midi/idea.mid", "readme.json", "stems/",
                                                      "stems/drums", "stems/vocals.wav"}));
    EXPECT_EQ(quarn_test::file_mode(folder), 0755u);
    EXPECT_EQ(quarn_test::file_mode(folder / "stems"), 0755u);
    EXPECT_EQ(quarn_test::file_mode(folder / "midi"), 0755u);
    EXPECT_EQ(quarn_test::file_mode(folder / "Mix.wav"), 0644u);
    EXPECT_EQ(quarn_test::file_mode(folder / "readme.json"), 0644u);

    // Copies are byte for byte; entries in writing order, described by size and digest.
    EXPECT_EQ(quarn_test::read_file(folder / "Mix.wav"), quarn_test::read_file(s.mix));
    EXPECT_EQ(quarn_test::read_file(folder / "stems/drums"), quarn_test::read_file(s.drums));
    const std::vector<std::pair<std::string, std::string>> order = {
        {"Mix.wav", "mix"},
        {"stems/vocals.wav", "stem"},
        {"stems/drums", "stem"},
        {"midi/idea.mid", "midi"},
        {"Night Drive.rpp", "project"},
        {"Night Drive tempo-markers.mid", "tempo"},
        {"markers.csv", "markers"}};
    ASSERT_EQ(result->files.size(), order.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const HandoffEntry& e = result->files[i];
        EXPECT_EQ(e.path, order[i].first);
        EXPECT_EQ(e.role, order[i].second);
        EXPECT_EQ(e.bytes, fs::file_size(folder / e.path));
        EXPECT_EQ(e.sha256, sha256sum(folder / e.path)) << e.path;
        total += e.bytes;
    }
    EXPECT_EQ(result->bytes, total + fs::file_size(folder / "readme.json"));

    EXPECT_EQ(quarn_test::read_file(folder / "Night Drive.rpp"),
              "<REAPER_PROJECT 0.1 \"6.0/quarn\" 0\n"
              "  TEMPO 120 4 4\n"
              "  MARKER 1 0 \"A1\" 0\n"
              "  MARKER 2 1 \"B, '1'\" 0\n"
              "  MARKER 3 0.5 \"A2\" 0\n"
              "  <TRACK\n    NAME \"Mix\"\n    MUTESOLO 1 0 0\n    <ITEM\n      POSITION 0\n"
              "      LENGTH 183.25\n      NAME \"Mix\"\n      <SOURCE WAVE\n"
              "        FILE \"Mix.wav\"\n      >\n    >\n  >\n"
              "  <TRACK\n    NAME \"vocals\"\n    MUTESOLO 0 0 0\n    <ITEM\n      POSITION 0\n"
              "      LENGTH 183.25\n      NAME \"vocals\"\n      <SOURCE WAVE\n"
              "        FILE \"stems/vocals.wav\"\n      >\n    >\n  >\n"
              "  <TRACK\n    NAME \"drums\"\n    MUTESOLO 0 0 0\n    <ITEM\n      POSITION 0\n"
              "      LENGTH 183.25\n      NAME \"drums\"\n      <SOURCE WAVE\n"
              "        FILE \"stems/drums\"\n      >\n    >\n  >\n"
              ">\n");
    EXPECT_EQ(quarn_test::read_file(folder / "markers.csv"), "index,name,start_sec,end_sec,bars\n"
                                                             "1,A1,0.000,8.000,4\n"
                                                             "2,\"B, \"\"1\"\"\",1.000,16.000,4\n"
                                                             "3,A2,0.500,24.062,4\n");
    // 4/4, 500000 us per quarter, markers at ticks 0, 960 and (earlier, so held) 960.
    EXPECT_EQ(hex_of(export_support::to_bytes(
                  quarn_test::read_file(folder / "Night Drive tempo-markers.mid"))),
              "4d546864000000060001000101e0"
              "4d54726b0000002a"
              "00ff580404021808"
              "00ff510307a120"
              "00ff06024131"
              "8740ff0606" +
                  hex_of(export_support::to_bytes("B, \"1\"")) +
                  "00ff06024132"
                  "00ff2f00");

    const std::string readme = quarn_test::read_file(folder / "readme.json");
    ASSERT_TRUE(quarn_json::parse(readme));
    std::string files_json;
    for (std::size_t i = 0; i < result->files.size(); ++i) {
        const auto& e = result->files[i];
        files_json += "    {\n      \"path\": \"" + e.path + "\",\n      \"role\": \"" + e.role +
                      "\",\n      \"bytes\": " + std::to_string(e.bytes) +
                      ",\n      \"sha256\": \"" + e.sha256 + "\"\n    }" +
                      (i + 1 < result->files.size() ? ",\n" : "\n");
    }
    EXPECT_EQ(readme, "{\n"
                      "  \"schema\": 1,\n"
                      "  \"kind\": \"quarn-handoff\",\n"
                      "  \"title\": \"Night \\\"Drive\\\"\",\n"
                      "  \"durationSec\": 183.25,\n"
                      "  \"bpm\": 120.0,\n"
                      "  \"key\": \"F#\",\n"
                      "  \"mode\": \"minor\",\n"
                      "  \"licence\": \"CC-BY-4.0\",\n"
                      "  \"sections\": [\n"
                      "    {\n      \"name\": \"A1\",\n      \"start\": 0.0,\n"
                      "      \"end\": 8.0,\n      \"bars\": 4\n    },\n"
                      "    {\n      \"name\": \"B, \\\"1\\\"\",\n      \"start\": 1.0,\n"
                      "      \"end\": 16.0,\n      \"bars\": 4\n    },\n"
                      "    {\n      \"name\": \"A2\",\n      \"start\": 0.5,\n"
                      "      \"end\": 24.0625,\n      \"bars\": 4\n    }\n"
                      "  ],\n"
                      "  \"files\": [\n" +
                          files_json +
                          "  ]\n"
                          "}\n");
}

// A hand-off that was reported written survives a power cut whole: every file and folder of it
// is synced before the rename that gives it its name, and the user's folder is synced holding
// that name before the call returns.
TEST(Handoff, EveryFileIsOnTheDeviceBeforeTheFolderIsPublished) {
    Sources s;
    quarn_test::TempDir parent;
    quarn_test::SyncLog log;
    auto result = write_handoff(parent.path(), full_input(s));
    ASSERT_TRUE(result) << result.error().display();
    const fs::path folder = parent / "Night Drive hand-off";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    const auto entries = log.entries();
    std::optional<std::size_t> published;
    for (std::size_t i = 0; i < entries.size() && !published; ++i) {
        const auto held = entries[i].listing.find("Night Drive hand-off");
        if (entries[i].path == parent.path() && held != entries[i].listing.end() &&
            held->second == st.st_ino)
            published = i;
    }
    ASSERT_TRUE(published) << "the user's folder was not synced holding the hand-off";
    EXPECT_TRUE(quarn_test::folder_synced_before(log, folder, *published));
}

TEST(Handoff, NothingButTheMix) {
    Sources s;
    quarn_test::TempDir parent;
    HandoffInput in;
    in.name = "...";
    in.mix = s.mix;
    in.duration_sec = NAN;
    auto result = write_handoff(parent.path(), in);
    ASSERT_TRUE(result) << result.error().display();
    const fs::path folder = parent / "... hand-off";
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"... tempo-markers.mid", "....rpp", "Mix.wav",
                                                      "markers.csv", "readme.json"}));
    const std::string project = quarn_test::read_file(folder / "....rpp");
    EXPECT_NE(project.find("  TEMPO 120 4 4\n  <TRACK\n"), std::string::npos);
    EXPECT_NE(project.find("MUTESOLO 0 0 0"), std::string::npos);
    EXPECT_NE(project.find("LENGTH 0\n"), std::string::npos);
    EXPECT_EQ(project.find("MARKER"), std::string::npos);
    EXPECT_EQ(quarn_test::read_file(folder / "markers.csv"), "index,name,start_sec,end_sec,bars\n");
    const std::string mid = quarn_test::read_file(folder / "... tempo-markers.mid");
    EXPECT_EQ(mid.size(), 22u + 19u);
    EXPECT_EQ(hex_of(export_support::to_bytes(mid.substr(18, 4))), "00000013");
    const std::string readme = quarn_test::read_file(folder / "readme.json");
    EXPECT_NE(readme.find("\"durationSec\": null,\n  \"bpm\": null,\n  \"key\": null,\n"
                          "  \"mode\": null,\n  \"licence\": null,\n  \"sections\": [],\n"),
              std::string::npos)
        << readme;
}

TEST(Handoff, TempoFallsBackTo120WhileTheManifestKeepsWhatWasGiven) {
    Sources s;
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, "null"}, {0.0, "0.0"},       {-5.0, "-5.0"},
        {NAN, "null"},          {INFINITY, "null"}, {1e16, "1e16"}};
    for (const auto& [bpm, manifest] : cases) {
        quarn_test::TempDir parent;
        HandoffInput in;
        in.name = "t";
        in.mix = s.mix;
        in.bpm = bpm;
        ASSERT_TRUE(write_handoff(parent.path(), in));
        const fs::path folder = parent / "t hand-off";
        EXPECT_NE(quarn_test::read_file(folder / "readme.json").find("\"bpm\": " + manifest + ","),
                  std::string::npos)
            << manifest;
        if (bpm && *bpm == 1e16) continue;
        EXPECT_NE(quarn_test::read_file(folder / "t.rpp").find("TEMPO 120 4 4"), std::string::npos);
        EXPECT_NE(
            quarn_test::read_file(folder / "t tempo-markers.mid").find("\xff\x51\x03\x07\xa1\x20"),
            std::string::npos);
    }
}

TEST(Handoff, NamesThatAreNotPlainAreRefusedBeforeAnythingIsCreated) {
    Sources s;
    quarn_test::TempDir parent;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "not a plain file name: \"\""},
        {".", "not a plain file name: \".\""},
        {"..", "not a plain file name: \"..\""},
        {"a/b", "not a plain file name: \"a/b\""},
        {"a:b", "not a plain file name: \"a:b\""},
        {"tab\t", "not a plain file name: \"tab\\t\""},
        {"e\u0301\x01", "not a plain file name: \"e\\u{301}\\u{1}\""},
        // Nothing hidden, and no name Windows keeps for a device ("CON.rpp" would be one).
        {"Mix\u202E", "not a plain file name: \"Mix\\u{202e}\""},
        {"Mi\u200Bx", "not a plain file name: \"Mi\\u{200b}x\""},
        {"CON", "not a plain file name: \"CON\""},
        {"lpt1.take", "not a plain file name: \"lpt1.take\""},
    };
    for (const auto& [name, text] : refused) {
        HandoffInput in;
        in.name = name;
        in.mix = s.mix;
        auto r = write_handoff(parent.path(), in);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), HandoffError(HandoffError::NotPlainName{name}));
        EXPECT_EQ(r.error().display(), text);
    }
    HandoffInput stem_name = full_input(s);
    stem_name.stems[1].name = "../escape.wav";
    EXPECT_EQ(write_handoff(parent.path(), stem_name).error(),
              HandoffError(HandoffError::NotPlainName{"../escape.wav"}));
    HandoffInput midi_name = full_input(s);
    midi_name.midi->name = "/etc/passwd";
    EXPECT_EQ(write_handoff(parent.path(), midi_name).error(),
              HandoffError(HandoffError::NotPlainName{"/etc/passwd"}));
    EXPECT_TRUE(quarn_test::entries(parent.path()).empty());

    for (const std::string ok : {"...", "Nacht Fahrt \u00e4\u00f6", ".hidden", "a.b.c"}) {
        HandoffInput in;
        in.name = ok;
        in.mix = s.mix;
        EXPECT_TRUE(write_handoff(parent.path(), in)) << ok;
    }
}

TEST(Handoff, AnExistingDestinationIsNeverTouched) {
    Sources s;
    quarn_test::TempDir parent;
    const HandoffInput input = full_input(s);
    ASSERT_TRUE(write_handoff(parent.path(), input));
    auto again = write_handoff(parent.path(), input);
    ASSERT_FALSE(again);
    const fs::path folder = parent / "Night Drive hand-off";
    EXPECT_EQ(again.error(), HandoffError(HandoffError::DestExists{folder}));
    EXPECT_EQ(again.error().display(), folder.string() + " already exists.");
    EXPECT_EQ(quarn_test::entries(parent.path()),
              (std::vector<std::string>{"Night Drive hand-off"}));

    // A plain file or an empty folder by that name also counts, and is left as it is.
    quarn_test::TempDir other;
    fs::create_directory(other / "Night Drive hand-off");
    EXPECT_FALSE(write_handoff(other.path(), input));
    EXPECT_TRUE(fs::is_empty(other / "Night Drive hand-off"));
    EXPECT_EQ(quarn_test::entries(other.path()),
              (std::vector<std::string>{"Night Drive hand-off"}));
}

TEST(Handoff, FailuresRemoveTheStagingFolder) {
    Sources s;
    quarn_test::TempDir parent;
    HandoffInput missing = full_input(s);
    missing.stems[1].path = s.dir / "gone.wav";
    auto r = write_handoff(parent.path(), missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(io_is(r.error(), std::errc::no_such_file_or_directory));
    EXPECT_EQ(r.error().display(),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(quarn_test::entries(parent.path()).empty());

    HandoffInput folder_source = full_input(s);
    folder_source.midi->path = s.dir.path();
    r = write_handoff(parent.path(), folder_source);
    ASSERT_FALSE(r);
    EXPECT_TRUE(io_is(r.error(), std::errc::is_a_directory));
    EXPECT_TRUE(quarn_test::entries(parent.path()).empty());

    // A stem too large for the file-size limit: the copy fails half-way.
    quarn_test::write_file(s.vocals, std::string(512 * 1024, 'v'));
    {
        export_support::FileSizeLimit limit(256 * 1024);
        r = write_handoff(parent.path(), full_input(s));
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(io_is(r.error(), std::errc::file_too_large));
    EXPECT_TRUE(quarn_test::entries(parent.path()).empty());
}

TEST(HandoffTexts, ProjectNumbersAndQuotes) {
    const std::vector<std::pair<double, std::string>> numbers = {
        {120, "120"},    {92.5, "92.5"},    {1.23456, "1.235"},  {0.0004, "0"},
        {-0.0004, "-0"}, {0.0625, "0.062"}, {0.1875, "0.188"},   {1e6, "1000000"},
        {NAN, "NaN"},    {INFINITY, "inf"}, {-INFINITY, "-inf"}, {-2.5, "-2.5"}};
    for (const auto& [v, text] : numbers)
        EXPECT_EQ(rpp::num(v), text) << v;
    EXPECT_EQ(rpp::quote("say \"hi\"\tnow\u0085"), "\"say 'hi''now'\"");
    EXPECT_EQ(rpp::quote(""), "\"\"");
    std::string block;
    rpp::track(block, "T", "f.wav", 1, 2.5);
    EXPECT_EQ(block, "  <TRACK\n    NAME \"T\"\n    MUTESOLO 1 0 0\n    <ITEM\n      POSITION 0\n"
                     "      LENGTH 2.5\n      NAME \"T\"\n      <SOURCE WAVE\n"
                     "        FILE \"f.wav\"\n      >\n    >\n  >\n");

    HandoffInput in;
    in.name = "n";
    in.stems = {{".wav", "/x"}, {"a.b.wav", "/y"}};
    in.duration_sec = -3;
    const std::string project = rpp::project(in);
    EXPECT_NE(project.find("    NAME \"\"\n"), std::string::npos);
    EXPECT_NE(project.find("    NAME \"a.b\"\n"), std::string::npos);
    EXPECT_NE(project.find("FILE \"stems/.wav\""), std::string::npos);
    EXPECT_NE(project.find("LENGTH 0\n"), std::string::npos);
}

TEST(HandoffTexts, VariableLengthQuantities) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "00"},
        {127, "7f"},
        {128, "8100"},
        {16383, "ff7f"},
        {16384, "818000"},
        {960, "8740"},
        {268435455, "ffffff7f"},
        {268435456, "ffffff7f"},
        {~std::uint64_t{0}, "ffffff7f"}};
    for (const auto& [v, text] : cases) {
        std::vector<std::byte> out;
        midi::vlq(out, v);
        EXPECT_EQ(hex_of(out), text) << v;
    }
}

TEST(HandoffTexts, TempoMicrosecondsAreClamped) {
    auto tempo_bytes = [](double bpm) {
        const auto mid = midi::tempo_markers_mid(bpm, {});
        return hex_of(std::span(mid).subspan(22 + 8 + 4, 3));
    };
    EXPECT_EQ(tempo_bytes(120), "07a120");
    EXPECT_EQ(tempo_bytes(4), "e4e1c0");     // 15,000,000
    EXPECT_EQ(tempo_bytes(1), "ffffff");     // 60,000,000 is limited
    EXPECT_EQ(tempo_bytes(1e300), "000001"); // below 1 becomes 1
    EXPECT_EQ(midi::tempo(std::nullopt), 120);
    EXPECT_EQ(midi::tempo(-1.0), 120);
    EXPECT_EQ(midi::tempo(92.5), 92.5);
}

TEST(HandoffTexts, SectionNames) {
    const std::vector<std::int32_t> labels = {2, 5, 2, 7, 5};
    EXPECT_EQ(markers::section_names(labels),
              (std::vector<std::string>{"A1", "B1", "A2", "C1", "B2"}));
    std::vector<std::int32_t> many;
    for (std::int32_t i = 0; i < 28; ++i)
        many.push_back(-i);
    many.push_back(-26);
    many.push_back(0);
    const auto names = markers::section_names(many);
    EXPECT_EQ(names[25], "Z1");
    EXPECT_EQ(names[26], "S27-1");
    EXPECT_EQ(names[27], "S28-1");
    EXPECT_EQ(names[28], "S27-2");
    EXPECT_EQ(names[29], "A2");
    EXPECT_TRUE(markers::section_names({}).empty());
}

TEST(HandoffTexts, MarkerTable) {
    const std::vector<HandoffMarker> m = {
        {"plain", -0.0, 12.5, 2}, {"line\nbreak", 1e-4, -1, 0}, {"cr\r", NAN, INFINITY, 7}};
    EXPECT_EQ(markers::csv(m), "index,name,start_sec,end_sec,bars\n"
                               "1,plain,-0.000,12.500,2\n"
                               "2,\"line\nbreak\",0.000,-1.000,0\n"
                               "3,\"cr\r\",NaN,inf,7\n");
}

} // namespace

} // namespace handoff_test
