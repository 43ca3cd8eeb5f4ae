// The window's dialogs under Xvfb and a private D-Bus session, through the real shell:
// confirmations answered in the real dialog, file dialogs' cancels, paths and proposed names, a
// folder chooser that opens where Open can be pressed, and reveal through a stand-in file
// manager.
#include "window_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace window_e2e_test {
namespace {

TEST(WindowConfirm, TheButtonPressedDecidesEvenWhenLabelsAreEqualAndPairingAsks) {
    TempDir dir;
    auto run = probe(dir, "confirm", "");
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object());
    const auto& reports = run.out.as_object().at("reports").as_array();
    ASSERT_EQ(reports.size(), 5u) << quarn_json::to_string(run.out);
    const char* want[] = {
        R"({"outcome":"cancelled"})",       // the cancel button, labelled "OK"
        R"({"outcome":"done","choice":1})", // the accept button, also labelled "OK"
        R"({"outcome":"cancelled"})",       // Enter right after a security confirm opens
        R"({"outcome":"cancelled"})",       // closed with the window's close button
        R"({"outcome":"done","choice":1})", // its accept button
    };
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(quarn_json::to_string(reports[i]), want[i]) << i;
    // Pairing: "Allow" answers yes; closing the box and "Not now" answer no.
    EXPECT_EQ(run.out.as_object().at("pairing"), quarn_json::parse("[true,false,false]").value());
    for (const auto& e : run.out.as_object().at("envelopes").as_array())
        EXPECT_EQ(quarn_json::to_string(e), R"({"ok":true,"data":null})");
}

TEST(WindowDialogs, FileDialogsReportCancelPathsAndProposedNames) {
    TempDir dir;
    std::ofstream(dir.path() / "a.wav") << "RIFF";
    std::ofstream(dir.path() / "\xff.wav") << "RIFF";
    auto run = probe(dir, "dialogs", dir.path().string());
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string d = dir.path().string();
    const auto want = quarn_json::parse(R"([{"outcome":"cancelled"},{"outcome":"done","paths":[")" +
                                        d + R"(/a.wav"]},)" + R"({"outcome":"done","paths":[")" +
                                        d + "/\xEF\xBF\xBD.wav" + R"("]},)" +
                                        R"({"outcome":"done","paths":[")" + d + R"(/out.wav"]}])");
    ASSERT_TRUE(want);
    EXPECT_EQ(o.at("reports"), *want) << quarn_json::to_string(o.at("reports"));
    EXPECT_EQ(o.at("proposed"), quarn_json::Value("take.wav"));
}

// A folder chooser given no folder opens where Open can be pressed at once, and a save dialog
// starts there too: in the music folder when the user has one, else in the home folder.
TEST(WindowDialogs, AFolderChooserOpensWhereOpenCanBePressed) {
    for (const bool music : {true, false}) {
        SCOPED_TRACE(music ? "with a music folder" : "without one");
        TempDir dir;
        const fs::path want = music ? dir.path() / "Music" : dir.path();
        if (music) {
            fs::create_directories(dir.path() / "config");
            fs::create_directories(want);
            std::ofstream(dir.path() / "config" / "user-dirs.dirs")
                << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
        }
        auto run = probe(dir, "folder", "");
        SCOPED_TRACE(run.err);
        ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
        const auto& o = run.out.as_object();
        // Each dialog was seen and answered by its own step.
        for (const char* key : {"chooser", "report", "saveChooser", "saveReport"})
            ASSERT_TRUE(o.contains(key)) << key << ": " << quarn_json::to_string(run.out);
        for (const char* key : {"chooser", "saveChooser"})
            ASSERT_TRUE(o.at(key).is_object() && o.at(key).as_object().contains("folder") &&
                        o.at(key).as_object().contains("openSensitive"))
                << key << ": " << quarn_json::to_string(run.out);
        const auto& chooser = o.at("chooser").as_object();
        EXPECT_EQ(chooser.at("openSensitive"), quarn_json::Value(true));
        EXPECT_EQ(chooser.at("folder"), quarn_json::Value(want.string()));
        const auto report =
            quarn_json::parse(R"({"outcome":"done","paths":[")" + want.string() + R"("]})");
        ASSERT_TRUE(report);
        EXPECT_EQ(o.at("report"), *report) << quarn_json::to_string(o.at("report"));
        // An export's save dialog is not left in the program's working folder either.
        EXPECT_EQ(o.at("saveChooser").as_object().at("folder"), quarn_json::Value(want.string()));
        EXPECT_EQ(o.at("saveChooser").as_object().at("openSensitive"), quarn_json::Value(true));
        const auto saved = quarn_json::parse(R"({"outcome":"done","paths":[")" + want.string() +
                                             R"(/take.flac"]})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(o.at("saveReport"), *saved) << quarn_json::to_string(o.at("saveReport"));
    }
}

TEST(WindowReveal, RevealAsksTheFileManagerAndAMissingFileFails) {
    TempDir dir;
    std::ofstream(dir.path() / "a.wav") << "RIFF";
    auto run = probe(dir, "reveal", dir.path().string());
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string d = dir.path().string();
    const auto want = quarn_json::parse(
        R"([{"outcome":"done"},{"outcome":"failed","error":"No such file or directory: )" + d +
        R"(/gone.wav"},{"outcome":"done"}])");
    EXPECT_EQ(o.at("reports"), *want) << quarn_json::to_string(o.at("reports"));
    EXPECT_EQ(o.at("shown"),
              quarn_json::parse(R"([")" + std::string("file://") + d + R"(/a.wav"])").value());
}

} // namespace
} // namespace window_e2e_test
