// Personas: the rules around the document and the folder store on disk.
#include "support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/personas_api.hpp"

namespace personas_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using personas::PersonaDraft;
using personas::PersonaV1;
using personas::store::PersonaStore;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";

quarn_contract::recipe::RecipeV1 recipe() {
    quarn_contract::recipe::RecipeV1 r;
    r.engine = "vx.quarn.engine.acestep";
    r.model = "turbo";
    r.seed = 42;
    r.prompt = "dream pop";
    return r;
}

PersonaDraft draft(std::string name = "Night") {
    PersonaDraft d;
    d.name = std::move(name);
    d.source_track_id = kA;
    d.style_chips = {"Lo-Fi", "lo-fi", "", " Dream  Pop "};
    d.vocal_description = "  airy  ";
    d.recipe = recipe();
    return d;
}

TEST(PersonaRules, NamesIdsAndClipNames) {
    EXPECT_EQ(personas::clean_name(" \u3000 ").error().display(), "persona name is required");
    // The one cap of names: 80 UTF-16 units.
    EXPECT_EQ(*personas::clean_name(std::string(130, 'n')), std::string(80, 'n'));
    EXPECT_EQ(*personas::clean_name(std::string(79, 'n') + " x"), std::string(79, 'n'));
    std::string accents;
    for (int i = 0; i < 130; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(personas::clean_name(accents)->size(), 160u); // 80 characters, not bytes
    // No hidden character is kept, and a name of nothing else is no name.
    EXPECT_EQ(*personas::clean_name("Voice \u202Egnp.exe\u200B"), "Voice gnp.exe");
    EXPECT_EQ(personas::clean_name("\u200B\uFEFF\u2028").error().display(),
              "persona name is required");

    EXPECT_EQ(personas::check_id("../x").error().display(), "not a persona id: ../x");
    EXPECT_TRUE(personas::check_id(kA));
    const std::string id = personas::new_id(1700000000000);
    EXPECT_TRUE(identity::is_track_id(id));
    EXPECT_EQ(id.substr(0, 10), identity::make_ulid(1700000000000, {}).substr(0, 10));

    EXPECT_EQ(personas::clip_file_name("/x/take.WAV"), "reference.wav");
    EXPECT_EQ(personas::clip_file_name("/x/take.flac"), "reference.flac");
    EXPECT_EQ(personas::clip_file_name("/x/take.ab123"), "reference.ab123");
    EXPECT_EQ(personas::clip_file_name("/x/take"), "reference");
    EXPECT_EQ(personas::clip_file_name("/x/take.abcdef"), "reference");
    EXPECT_EQ(personas::clip_file_name("/x/take.w-v"), "reference");
    EXPECT_EQ(personas::clip_file_name("/x/take."), "reference");
}

TEST(PersonaRules, BuildChecksAndCleans) {
    auto p = personas::build(kA, 5, draft(), std::string("reference.wav"));
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->style_chips, (std::vector<std::string>{"lo-fi", "dream pop"}));
    EXPECT_EQ(p->vocal_description, "airy");
    EXPECT_EQ(p->label, "keeps the feel, not a voice clone");
    EXPECT_EQ(p->reference_clip, std::optional<std::string>("reference.wav"));
    EXPECT_EQ(personas::build(kA, 5, draft("  "), {}).error().display(),
              "persona name is required");
    auto blank_recipe = draft();
    blank_recipe.recipe.prompt = " ";
    auto refused = personas::build(kA, 5, blank_recipe, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display().rfind("invalid persona: ", 0), 0u)
        << refused.error().display();

    const std::string exported = personas::export_text(*p);
    EXPECT_EQ(exported.find("referenceClip"), std::string::npos);
    EXPECT_EQ(exported.back(), '\n');
    EXPECT_EQ(exported.substr(0, 16), "{\n  \"schema\": 1,");
}

struct PersonaFixture : TracksFixture {
    std::int64_t persona_ms = 1700000000000;
    PersonaStore store{root / "personas", log, [this] { return persona_ms; }};
    fs::path folder(const std::string& id) const { return root / "personas" / id; }
};

TEST(PersonaStoreDisk, CreateWithClipListGetRenameDelete) {
    PersonaFixture f;
    f.make_track(kA, 1);
    auto list = run_awaitable(f.store.list());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    auto d = draft();
    d.clip_source = f.root / kA / "audio.wav";
    auto made = run_awaitable(f.store.create_from_take(d));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->created_at, f.persona_ms);
    EXPECT_EQ(made->reference_clip, std::optional<std::string>("reference.wav"));
    EXPECT_EQ(read_file(f.folder(made->id) / "reference.wav"), wav_bytes());
    EXPECT_EQ(read_file(f.folder(made->id) / "persona.json"), personas::document_text(*made));
    EXPECT_EQ(names_in(f.root / "personas"), std::set<std::string>{made->id});

    auto got = run_awaitable(f.store.get(made->id));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, *made);
    EXPECT_EQ(run_awaitable(f.store.get("bad id")).error().display(), "not a persona id: bad id");
    EXPECT_FALSE(*run_awaitable(f.store.get(kA))); // a well-formed id without a folder

    auto renamed = run_awaitable(f.store.rename(made->id, "  Dawn  "));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "Dawn");
    EXPECT_EQ(renamed->created_at, made->created_at);
    EXPECT_EQ((*run_awaitable(f.store.get(made->id)))->name, "Dawn");
    EXPECT_EQ(run_awaitable(f.store.rename(made->id, " ")).error().display(),
              "persona name is required");
    EXPECT_EQ(run_awaitable(f.store.rename(kA, "x")).error().display(), "no persona " + kA);

    f.persona_ms = 1700000000123;
    ASSERT_TRUE(run_awaitable(f.store.delete_persona(made->id)));
    EXPECT_TRUE(fs::exists(f.root / "personas" / ".trash" / (made->id + "-1700000000123") /
                           "persona.json"));
    EXPECT_EQ(run_awaitable(f.store.delete_persona(made->id)).error().display(),
              "no persona " + made->id);
    EXPECT_TRUE(run_awaitable(f.store.list())->empty());
}

// What earlier runs deleted is emptied from the trash when the store next starts, and only
// the trash, never through a link in its place.
TEST(PersonaStoreDisk, TheTrashOfEarlierRunsIsEmptiedAtTheStart) {
    PersonaFixture f;
    std::vector<std::string> ids;
    for (const char* name : {"One", "Two", "Three"}) {
        auto made = run_awaitable(f.store.create_from_take(draft(name)));
        ASSERT_TRUE(made) << made.error().display();
        ids.push_back(made->id);
    }
    ASSERT_TRUE(run_awaitable(f.store.delete_persona(ids[0])));
    ASSERT_TRUE(run_awaitable(f.store.delete_persona(ids[1])));
    EXPECT_EQ(names_in(f.root / "personas" / ".trash").size(), 2u);

    // The next run's store: the trash goes at its first use, the kept persona stays.
    PersonaStore next(f.root / "personas", nullptr, [] { return std::int64_t{1}; });
    auto listed = run_awaitable(next.get(ids[2]));
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ(names_in(f.root / "personas"), std::set<std::string>{ids[2]});

    // A link in the trash's place is never followed: what it points at stays.
    TempDir outside;
    write_file(outside / "keep" / "persona.json", "theirs");
    fs::create_directory_symlink(outside.path(), f.root / "personas" / ".trash");
    PersonaStore third(f.root / "personas", nullptr, [] { return std::int64_t{1}; });
    ASSERT_TRUE(run_awaitable(third.get(ids[2])));
    EXPECT_EQ(read_file(outside / "keep" / "persona.json"), "theirs");
}

TEST(PersonaStoreDisk, ClipOverTheLimitIsRefusedBeforeAnyFolder) {
    PersonaFixture f;
    const fs::path clip = f.dir / "big.wav";
    write_file(clip, "");
    fs::resize_file(clip, personas::kMaxClipBytes + 1);
    auto d = draft();
    d.clip_source = clip;
    auto refused = run_awaitable(f.store.create_from_take(d));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "reference clip is 33554433 bytes; max 33554432");
    EXPECT_FALSE(fs::exists(f.root / "personas"));

    fs::resize_file(clip, personas::kMaxClipBytes);
    auto accepted = run_awaitable(f.store.create_from_take(d));
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(fs::file_size(f.folder(accepted->id) / "reference.wav"), personas::kMaxClipBytes);
}

TEST(PersonaStoreDisk, AFailedInstallLeavesNoStagingFolder) {
    PersonaFixture f;
    auto d = draft();
    d.clip_source = f.dir / "missing.wav"; // passes no size check: the check is what fails
    EXPECT_FALSE(run_awaitable(f.store.create_from_take(d)));
    // A clip that disappears between the check and the copy.
    auto p = personas::build(kA, 1, draft(), std::string("reference.wav"));
    ASSERT_TRUE(p);
    auto failed =
        run_awaitable(f.store.install(*p, f.dir / "missing.wav", std::string("reference.wav")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(names_in(f.root / "personas"), std::set<std::string>{});
}

TEST(PersonaStoreDisk, ListingSkipsWhatIsNotAPersona) {
    PersonaFixture f;
    auto first = run_awaitable(f.store.create_from_take(draft("One")));
    auto second = run_awaitable(f.store.create_from_take(draft("Two"))); // the same millisecond
    ASSERT_TRUE(first && second);
    fs::create_directories(f.root / "personas" / ".trash" / "x");
    fs::create_directories(f.root / "personas" / ".staging-01hf7yat00zzzzzzzzzzzzzzzz");
    write_file(f.root / "personas" / "stray.txt", "x");
    fs::create_directories(f.folder(kA)); // an id without "persona.json"
    const std::string other = "01hf7yat00yyyyyyyyyyyyyyyy";
    fs::create_directories(f.folder(other));
    write_file(f.folder(other) / "persona.json", personas::document_text(*first));

    auto list = run_awaitable(f.store.list());
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, std::max(first->id, second->id)); // equal times: descending id
    auto skipped = f.events("persona skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].target, "quarn_library::personas::store");
    EXPECT_EQ(field_of(skipped[0], "persona")->as_string(), other);
    EXPECT_EQ(field_of(skipped[0], "error")->as_string(),
              "persona " + other + " names id " + first->id);

    // A link in place of a persona folder is not followed.
    TempDir outside;
    write_file(outside / "persona.json", personas::document_text(*first));
    const std::string linked = "01hf7yat00xxxxxxxxxxxxxxxx";
    fs::create_directory_symlink(outside.path(), f.folder(linked));
    EXPECT_FALSE(run_awaitable(f.store.get(linked)));
}

TEST(PersonaStoreDisk, ExportAndImport) {
    PersonaFixture f;
    f.make_track(kA, 1);
    auto d = draft();
    d.clip_source = f.root / kA / "audio.wav";
    f.persona_ms = 1600000000000;
    auto made = run_awaitable(f.store.create_from_take(d));
    ASSERT_TRUE(made);
    auto text = run_awaitable(f.store.export_persona(made->id));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("referenceClip"), std::string::npos);
    EXPECT_EQ(run_awaitable(f.store.export_persona(kA)).error().display(), "no persona " + kA);

    f.persona_ms = 1700000000000;
    auto imported = run_awaitable(f.store.import(*text));
    ASSERT_TRUE(imported) << imported.error().display();
    EXPECT_NE(imported->id, made->id);
    EXPECT_EQ(imported->created_at, 1600000000000); // as it was in the file
    EXPECT_FALSE(imported->reference_clip);
    EXPECT_EQ(names_in(f.folder(imported->id)), std::set<std::string>{"persona.json"});
    EXPECT_EQ(run_awaitable(f.store.import("[]")).error().display(),
              "persona is not a JSON object");
}

TEST(PersonaFacade, CreateFromATakeAndTheSharedStore) {
    TracksFixture f;
    f.make_track(kA, 1);
    EXPECT_EQ(f.library->personas(), f.library->personas());
    quarn_contract::persona_request::PersonaCreateRequest request;
    request.track_id = kA;
    request.name = "From take";
    request.recipe = recipe();
    request.include_clip = true;
    auto made = run_awaitable(f.library->create_persona_from_take(request));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->source_track_id, kA);
    EXPECT_EQ(read_file(f.root / "personas" / made->id / "reference.wav"), wav_bytes());

    request.include_clip = false;
    auto bare = run_awaitable(f.library->create_persona_from_take(request));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->reference_clip);

    request.track_id = "01hf7yat00zzzzzzzzzzzzzzzz";
    EXPECT_EQ(run_awaitable(f.library->create_persona_from_take(request)).error().display(),
              "take is unavailable");
}

} // namespace

} // namespace personas_test
