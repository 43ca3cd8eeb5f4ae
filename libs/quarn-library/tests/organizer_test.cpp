// Folders and the prompt history through the facade, on a real library document.
#include "support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/prompts.hpp"

namespace organizer_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";

std::string text_of(const fs::path& p) {
    return read_file(p);
}

TEST(OrganizerFolders, CreateRenameRemoveAndMoveOnDisk) {
    TracksFixture f;
    f.make_track(kA, 1);
    f.make_track(kB, 2);
    const fs::path doc = f.root / "library.json";

    auto drums = run_awaitable(f.library->create_folder("  Drums "));
    ASSERT_TRUE(drums) << drums.error().display();
    EXPECT_EQ(drums->name, "Drums");
    EXPECT_TRUE(identity::is_track_id(drums->id));
    EXPECT_EQ(drums->created_at, f.clock_ms);
    auto keys = run_awaitable(f.library->create_folder("Keys"));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->sort_order, 1);

    auto clash = run_awaitable(f.library->create_folder("drums"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().display(), "a folder named \"drums\" already exists");
    auto reserved = run_awaitable(f.library->create_folder(" all tracks "));
    EXPECT_EQ(reserved.error().display(), "\"all tracks\" is reserved by the Library");

    // A rename to the same name writes nothing.
    (void)f.written();
    auto same = run_awaitable(f.library->rename_folder(drums->id, " Drums "));
    ASSERT_TRUE(same);
    EXPECT_FALSE(f.written());
    auto recased = run_awaitable(f.library->rename_folder(drums->id, "DRUMS"));
    ASSERT_TRUE(recased);
    EXPECT_EQ(recased->name, "DRUMS");
    EXPECT_TRUE(f.written());
    EXPECT_NE(text_of(doc).find("\"name\": \"DRUMS\""), std::string::npos);

    f.clock_ms += 10;
    auto moved = run_awaitable(f.library->move_track_to_folder(kA, drums->id));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->folder_id, std::optional<std::string>(drums->id));
    EXPECT_EQ(moved->updated_at.value(), f.clock_ms);
    (void)f.written();
    ASSERT_TRUE(run_awaitable(f.library->move_track_to_folder(kB, std::string())));
    ASSERT_TRUE(run_awaitable(f.library->move_track_to_folder(kA, drums->id)));
    EXPECT_FALSE(f.written());
    auto missing = run_awaitable(f.library->move_track_to_folder(kA, std::string("nope")));
    EXPECT_EQ(missing.error().display(), "unknown folder nope");
    auto unknown_track = run_awaitable(f.library->move_track_to_folder("zz", std::nullopt));
    EXPECT_EQ(unknown_track.error().display(), "unknown track zz");

    f.clock_ms += 10;
    auto snapshot = run_awaitable(f.library->remove_folder(drums->id));
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    ASSERT_EQ(snapshot->tracks.size(), 2u);
    EXPECT_EQ(snapshot->tracks[0].id, kB); // newest first
    for (const auto& t : snapshot->tracks)
        EXPECT_FALSE(t.folder_id) << t.id;
    ASSERT_EQ(snapshot->folders.size(), 1u);
    EXPECT_EQ(snapshot->folders[0].id, keys->id);
    EXPECT_EQ(f.get(kA)->updated_at.value(), f.clock_ms);
    EXPECT_EQ(f.get(kB)->updated_at.value(), 2);

    // What was written is what the next start reads.
    f.reopen();
    auto listed = run_awaitable(f.library->list_folders());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "Keys");
    EXPECT_FALSE(f.get(kA)->folder_id);
}

TEST(OrganizerFolders, FailedOperationsLeaveTheDocumentAlone) {
    TracksFixture f;
    ASSERT_TRUE(run_awaitable(f.library->create_folder("Keys")));
    const std::string before = text_of(f.root / "library.json");
    (void)f.written();
    EXPECT_FALSE(run_awaitable(f.library->create_folder("   ")));
    EXPECT_FALSE(run_awaitable(f.library->rename_folder("nope", "x")));
    EXPECT_FALSE(run_awaitable(f.library->remove_folder("nope")));
    EXPECT_FALSE(f.written());
    EXPECT_EQ(text_of(f.root / "library.json"), before);
}

// ---- Prompt history --------------------------------------------------------------------------

prompts::Random counting_random() {
    auto n = std::make_shared<unsigned>(0);
    return [n](std::size_t count) {
        std::vector<unsigned char> out(count, static_cast<unsigned char>(++*n));
        return out;
    };
}

TEST(PromptRules, NormalizedKey) {
    EXPECT_EQ(prompts::normalize_prompt("  Lo-fi BEAT with rain \n second line"),
              "lo-fi beat with rain");
    EXPECT_EQ(prompts::normalize_prompt("\n\nFirst\nSecond"), "first");
    EXPECT_EQ(prompts::normalize_prompt("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
}

TEST(PromptRules, RecordingMatchesTheFirstLine) {
    std::vector<prompts::PromptRecord> list;
    const auto random = counting_random();
    EXPECT_EQ(prompts::record_prompt(list, "  Lo-fi beat with rain\n", 100, random, 100), 0u);
    EXPECT_EQ(prompts::record_prompt(list, "  LO-FI BEAT WITH RAIN  ", 200, random, 200), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "Lo-fi beat with rain");
    EXPECT_EQ(list[0].use_count, 2);
    EXPECT_EQ(list[0].first_used_at, 100);
    EXPECT_EQ(list[0].last_used_at, 200);

    EXPECT_EQ(prompts::record_prompt(list, "Verse\nfirst take", 300, random, 300), 1u);
    EXPECT_EQ(prompts::record_prompt(list, "verse\nsecond take", 400, random, 400), 1u);
    EXPECT_EQ(list[1].text, "Verse\nfirst take");
    EXPECT_EQ(list[1].use_count, 2);
    // The id's time part is the instant of the first use.
    EXPECT_EQ(list[1].id.substr(0, 10), identity::make_ulid(300, {}).substr(0, 10));
    EXPECT_EQ(list[1].first_used_at, 300);
}

TEST(PromptRules, OrderStarAndClear) {
    std::vector<prompts::PromptRecord> list{
        {"p", "P", 1, 300, 1, false}, {"q", "Q", 1, 100, 1, true}, {"r", "R", 1, 200, 1, true}};
    std::string order;
    for (const auto& p : prompts::sort_prompts(list))
        order += p.id;
    EXPECT_EQ(order, "rqp");
    EXPECT_EQ(prompts::update_prompt_star(list, "zz", true).error().display(), "unknown prompt zz");
    EXPECT_EQ(*prompts::update_prompt_star(list, "q", true), 1u);
    EXPECT_FALSE(prompts::delete_prompt(list, "zz"));
    EXPECT_EQ(prompts::clear_unstarred_prompts(list), 1u);
    EXPECT_EQ(prompts::clear_unstarred_prompts(list), 0u);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(prompts::delete_prompt(list, "q"));
    EXPECT_EQ(list.size(), 1u);
}

TEST(OrganizerPrompts, HistoryThroughTheStore) {
    TracksFixture f;
    (void)f.written();
    auto blank = run_awaitable(f.library->record_prompt_use(" \n\t "));
    ASSERT_TRUE(blank);
    EXPECT_FALSE(*blank);
    EXPECT_FALSE(f.written());

    auto first = run_awaitable(f.library->record_prompt_use("Lo-fi beat with rain"));
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(f.written()); // every recorded use is written
    EXPECT_EQ((*first)->first_used_at, f.clock_ms);
    EXPECT_EQ((*first)->last_used_at, f.clock_ms);
    EXPECT_EQ((*first)->id.substr(0, 10), identity::make_ulid(f.clock_ms, {}).substr(0, 10));
    f.clock_ms += 5;
    auto again = run_awaitable(f.library->record_prompt_use("  LO-FI BEAT WITH RAIN "));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->use_count, 2);
    EXPECT_TRUE(f.written());

    f.clock_ms += 5;
    auto other = run_awaitable(f.library->record_prompt_use("Dub techno"));
    ASSERT_TRUE(other && *other);
    ASSERT_TRUE(run_awaitable(f.library->star_prompt((*first)->id, true)));
    // Starring again succeeds and writes.
    (void)f.written();
    ASSERT_TRUE(run_awaitable(f.library->star_prompt((*first)->id, true)));
    EXPECT_TRUE(f.written());
    EXPECT_EQ(run_awaitable(f.library->star_prompt("zz", true)).error().display(),
              "unknown prompt zz");

    auto rows = run_awaitable(f.library->list_prompts());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text, "Lo-fi beat with rain"); // starred first
    EXPECT_TRUE((*rows)[0].starred);
    EXPECT_EQ((*rows)[0].use_count, 2u);

    (void)f.written();
    EXPECT_EQ(*run_awaitable(f.library->remove_prompt("zz")), false);
    EXPECT_FALSE(f.written());
    EXPECT_EQ(*run_awaitable(f.library->clear_prompts()), 1u);
    EXPECT_TRUE(f.written());
    EXPECT_EQ(*run_awaitable(f.library->clear_prompts()), 0u);
    EXPECT_FALSE(f.written());

    f.reopen();
    auto kept = run_awaitable(f.library->list_prompts());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_TRUE((*kept)[0].starred);
}

} // namespace

} // namespace organizer_test
