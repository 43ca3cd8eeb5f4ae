// The sweep of what interrupted exports staged in a folder of the user's: exactly our names, of
// the kind of entry each is, stale only; and every writer to such a folder running it first.
#include "quarn_media/staged.hpp"

#include "quarn_media/export.hpp"
#include "quarn_media/handoff.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace staged_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_media;

// Process ids never reach 999999999 on Linux: a process that is gone.
constexpr std::string_view kGone = "999999999";
const std::string kUuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

void old_file(const fs::path& p) {
    quarn_test::write_file(p, "left");
    age(p);
}

void old_folder(const fs::path& p, std::chrono::hours ago = std::chrono::hours(1)) {
    quarn_test::write_file(p / "Mix.wav", "left");
    for (const fs::path& q : {p / "Mix.wav", p})
        fs::last_write_time(q, fs::file_time_type::clock::now() - ago);
}

// A folder of the user's after interrupted exports of every kind, beside files of the user's
// whose names come close to ours. Returns the names the sweep must leave.
std::vector<std::string> fill(const fs::path& dir, const fs::path& outside) {
    // Left by exports that never finished: removed.
    old_file(dir / "Song.0123456789abcdef.quarn-export.part");
    old_folder(dir / (".Song." + std::string(kGone) + "-17.quarn-handoff.part"));
    old_folder(dir / (".Pack 120." + std::string(kGone) + "-5.quarn-pack.part"));
    old_file(dir / "Song.1-0123456789abcdef.quarn-export.part"); // a live pid, but stale
    // A live pid is another process given the same id once nothing in the folder changed for
    // longer than any export takes: this process's own stamp, or pid 1's in a sandbox.
    const auto days = std::chrono::hours(48);
    old_folder(dir / (".Song." + std::to_string(::getpid()) + "-3.quarn-handoff.part"), days);
    old_folder(dir / ".Pack 120.1-3.quarn-pack.part", days);
    // A staging file whose writer is gone goes however fresh it is.
    quarn_test::write_file(
        dir / ("Song." + std::string(kGone) + "-0123456789abcdef.quarn-export.part"), "killed");

    std::vector<std::string> kept;
    auto keep_file = [&](const std::string& name) {
        old_file(dir / name);
        kept.push_back(name);
    };
    auto keep_folder = [&](const std::string& name) {
        old_folder(dir / name);
        kept.push_back(name);
    };
    // Exports that may be running now: a fresh unstamped file, a live process's folder.
    quarn_test::write_file(dir / ("Take.wav." + kUuid + ".tmp"), "fresh");
    kept.push_back("Take.wav." + kUuid + ".tmp");
    quarn_test::write_file(dir / "Take.fedcba9876543210.quarn-export.part", "fresh");
    kept.push_back("Take.fedcba9876543210.quarn-export.part");
    for (const std::string& live : {std::to_string(::getpid()), std::string("1")}) {
        const std::string name = "Take." + live + "-fedcba9876543210.quarn-export.part";
        quarn_test::write_file(dir / name, "fresh");
        kept.push_back(name);
    }
    keep_folder(".Song." + std::to_string(::getpid()) + "-17.quarn-handoff.part");
    keep_folder(".Song.1-17.quarn-handoff.part"); // pid 1 is always there
    // A live process's folder whose own time is old, a file in it written now: a long copy.
    const std::string copying = ".Long.1-9.quarn-handoff.part";
    old_folder(dir / copying, days);
    quarn_test::write_file(dir / copying / "stems" / "drums.wav", "copying");
    fs::last_write_time(dir / copying / "stems", fs::file_time_type::clock::now() - days);
    fs::last_write_time(dir / copying, fs::file_time_type::clock::now() - days);
    kept.push_back(copying);
    // Other programs' files, however close their names come: a unique temporary of any writer
    // has the same form as our atomic writer's, so none is ours to judge, old or new.
    for (const std::string& name : std::vector<std::string>{
             "thesis.docx." + kUuid + ".tmp",
             "photo.jpg." + kUuid + ".tmp",
             "Song.wav." + kUuid + ".tmp",
             "Other pack.zip." + kUuid + ".tmp",
             std::string("Song.wav"),
             std::string("notes.tmp"),
             std::string("Song.wav.tmp"),
             "Song.wav.1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp", // not version 4
             "Song.wav.1B4E28BA-2FA1-41D2-883F-0016D3CCA427.tmp", // upper case
             "Song.wav" + kUuid + ".tmp",                         // no dot before the UUID
             "." + kUuid + ".tmp",                                // no target
             "Song.wav." + kUuid + ".tmp.bak",
             std::string("Song.0123456789ABCDEF.quarn-export.part"),
             std::string("Song.0123456789abcde.quarn-export.part"),
             std::string(".0123456789abcdef.quarn-export.part"),
             std::string("Song.quarn-export.part"),
             "Song.-0123456789abcdef.quarn-export.part",                       // no pid
             "Song.12a-0123456789abcdef.quarn-export.part",                    // not a pid
             "Song.1234567890-0123456789abcdef.quarn-export.part",             // too long
             "." + std::string(kGone) + "-0123456789abcdef.quarn-export.part", // no stem
             "Song." + std::string(kGone) + "0123456789abcdef.quarn-export.part"})
        keep_file(name);
    keep_folder(".Song.abc-17.quarn-handoff.part");
    keep_folder("..999999999-17.quarn-handoff.part");
    keep_folder(".Song.999999999.quarn-handoff.part");
    keep_folder(".Song.1234567890-17.quarn-handoff.part");
    keep_folder(".Song.999999999-17.quarn-handoff.part.bak");
    keep_folder(".Song.999999999-17.quarn-export.part");
    // Our names on the wrong kind of entry.
    keep_folder("Folder.wav." + kUuid + ".tmp");
    keep_folder("Folder." + std::string(kGone) + "-0123456789abcdef.quarn-export.part");
    keep_file(".File." + std::string(kGone) + "-17.quarn-handoff.part");
    // Links are never followed, nor removed.
    old_file(outside / "theirs.wav");
    old_folder(outside / "theirs");
    fs::create_symlink(outside / "theirs.wav", dir / "Link.0123456789abcdef.quarn-export.part");
    kept.push_back("Link.0123456789abcdef.quarn-export.part");
    fs::create_directory_symlink(outside / "theirs",
                                 dir / (".Link." + std::string(kGone) + "-1.quarn-handoff.part"));
    kept.push_back(".Link." + std::string(kGone) + "-1.quarn-handoff.part");
    std::sort(kept.begin(), kept.end());
    return kept;
}

void outside_intact(const fs::path& outside) {
    EXPECT_EQ(quarn_test::read_file(outside / "theirs.wav"), "left");
    EXPECT_EQ(quarn_test::read_file(outside / "theirs" / "Mix.wav"), "left");
}

TEST(StagedNames, EachFormIsRecognisedExactly) {
    using staged::Form;
    EXPECT_FALSE(staged::parse("a.wav." + kUuid + ".tmp"));
    EXPECT_EQ(staged::parse("My.Song.0123456789abcdef.quarn-export.part"),
              (staged::Staged{Form::ExportPart, {}}));
    EXPECT_EQ(staged::parse("My.Song.4242-0123456789abcdef.quarn-export.part"),
              (staged::Staged{Form::ExportPart, 4242}));
    EXPECT_EQ(staged::parse(".My.Song.4242-1700000000.quarn-handoff.part"),
              (staged::Staged{Form::Handoff, 4242}));
    EXPECT_EQ(staged::parse(".C 120 loop.17-0.quarn-pack.part"), (staged::Staged{Form::Pack, 17}));
    EXPECT_FALSE(staged::parse("a.wav"));
    EXPECT_FALSE(staged::parse(".tmp"));
    EXPECT_FALSE(staged::parse(".quarn-handoff.part"));
    EXPECT_FALSE(staged::parse(".a.-1.quarn-handoff.part"));
    EXPECT_FALSE(staged::parse(".a.1-.quarn-handoff.part"));

    const std::string name = staged::stamped_name("Song", staged::kHandoffSuffix);
    EXPECT_EQ(staged::parse(name), (staged::Staged{Form::Handoff, ::getpid()}));
    EXPECT_TRUE(name.starts_with(".Song." + std::to_string(::getpid()) + "-")) << name;
    const std::string part = staged::staging_file_name("My.Song");
    EXPECT_EQ(staged::parse(part), (staged::Staged{Form::ExportPart, ::getpid()}));
    EXPECT_TRUE(part.starts_with("My.Song." + std::to_string(::getpid()) + "-")) << part;
    EXPECT_NE(staged::staging_file_name("My.Song"), part);
    // A stem as long as a name may be is cut, at a character, so that the staging file's fits.
    std::string long_stem;
    for (int i = 0; i < 85; ++i)
        long_stem += "\xe9\x9f\xb3"; // 音: 255 bytes
    const std::string cut = staged::staging_file_name(long_stem);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(staged::parse(cut), (staged::Staged{Form::ExportPart, ::getpid()}));
    const std::string kept = cut.substr(0, cut.find('.'));
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept.size() % 3, 0u) << "a character was cut in two";
    EXPECT_TRUE(long_stem.starts_with(kept)) << cut;
}

TEST(StagedSweep, RemovesOnlyStaleEntriesOfOurOwnNaming) {
    quarn_test::TempDir dir;
    const fs::path folder = dir / "picked";
    fs::create_directories(folder);
    fs::create_directories(dir / "outside");
    const auto kept = fill(folder, dir / "outside");
    EXPECT_EQ(staged::sweep(folder), 7u);
    EXPECT_EQ(quarn_test::entries(folder), kept);
    outside_intact(dir / "outside");
    // Nothing more goes on a second pass, nor in a folder that is not there.
    EXPECT_EQ(staged::sweep(folder), 0u);
    EXPECT_EQ(staged::sweep(dir / "missing"), 0u);
}

// A later write to the folder by any export removes what any other export left.
TEST(StagedSweep, ASavedExportSweepsItsFolderFirst) {
    quarn_test::TempDir dir;
    const fs::path folder = dir / "picked";
    fs::create_directories(folder);
    fs::create_directories(dir / "outside");
    auto kept = fill(folder, dir / "outside");
    const std::string bytes = "RIFF....";
    ASSERT_TRUE(export_::save_file(folder / "New.wav", std::as_bytes(std::span(bytes)),
                                   export_::Existing::Keep));
    kept.push_back("New.wav");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(quarn_test::entries(folder), kept);
    outside_intact(dir / "outside");
}

TEST(StagedSweep, AHandoffSweepsTheStagingOfEveryExportNotOnlyItsOwnName) {
    quarn_test::TempDir dir;
    const fs::path folder = dir / "picked";
    fs::create_directories(folder);
    fs::create_directories(dir / "outside");
    auto kept = fill(folder, dir / "outside");
    quarn_test::write_file(dir / "mix.wav", "RIFF mix");
    handoff::HandoffInput input;
    input.name = "Fresh";
    input.title = "Fresh";
    input.mix = dir / "mix.wav";
    auto written = handoff::write_handoff(folder, input);
    ASSERT_TRUE(written) << written.error().display();
    kept.push_back("Fresh hand-off");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(quarn_test::entries(folder), kept);
    outside_intact(dir / "outside");
}

} // namespace

} // namespace staged_test
