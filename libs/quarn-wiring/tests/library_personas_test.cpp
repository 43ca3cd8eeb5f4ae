// The persona channels over a real Core server and the Core host's track library on disk: the
// persona folders under "personas" in the tracks root, their "persona.json" and reference clips,
// the request reader, the listing's order and what it passes over, renames and deletes into
// ".trash".
#include "quarn_core/wiring/library_personas.hpp"

#include "library_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace library_personas_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_wiring_test;
using quarn_json::Value;
namespace personas = quarn_core::wiring::library::personas;

const char* const kRecipe =
    R"({"schema":1,"engine":"vx.quarn.engine.acestep","model":"turbo","seed":42,)"
    R"("prompt":"dream pop","license":""})";

std::string text_of(const Value& v, std::string_view key) {
    return std::string(v.as_object().at(key).as_string());
}

// The time part of an id in the track-id form: ten Crockford base-32 digits, lower case.
std::int64_t ulid_time(std::string_view id) {
    const std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
    std::int64_t t = 0;
    for (char c : id.substr(0, 10))
        t = t * 32 + static_cast<std::int64_t>(alphabet.find(c));
    return t;
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class PersonaChannels : public LibraryChannels {
protected:
    void SetUp() override { wire(&personas::register_from); }

    fs::path store() const { return root() / "personas"; }

    static std::string request(const std::string& track, std::string_view name,
                               std::string_view more = "") {
        return R"([{"trackId":)" + jstr(track) + R"(,"name":)" + jstr(name) +
               R"(,"seedPolicy":"fixed","recipe":)" + kRecipe + std::string(more) + "}]";
    }
    Value create(const std::string& track, std::string_view name, std::string_view more = "") {
        return call("personas:create-from-take", request(track, name, more));
    }
    std::vector<std::string> listed_ids() {
        std::vector<std::string> out;
        const Value listed = data_of(call("personas:list"));
        for (const auto& p : listed.as_array())
            out.push_back(text_of(p, "id"));
        return out;
    }
};

TEST(PersonaRegistration, NothingWithoutATrackLibrary) {
    CoreServer core;
    auto d = quarn_core::wiring::deps::SliceDeps::create(
        "/nonexistent", quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
        core.bus(), core.rt.executor());
    ASSERT_TRUE(personas::register_from(core.registry(), d));
    for (const char* channel : {"personas:list", "personas:create-from-take", "personas:delete"})
        EXPECT_EQ(error_of(core.call(channel)), unknown(channel));
}

TEST(PersonaRequest, ObjectsAndPositionalArrays) {
    const std::string recipe = kRecipe;
    const struct {
        std::string text;
        bool readable;
    } cases[] = {
        {R"({"trackId":"t","name":"n","seedPolicy":"random","recipe":)" + recipe + "}", true},
        {R"({"trackId":"t","name":"n","seedPolicy":"random","recipe":)" + recipe + R"(,"extra":1})",
         false},
        {R"({"trackId":"t","name":"n","seedPolicy":"sometimes","recipe":)" + recipe + "}", false},
        {R"({"trackId":"t","name":"n","seedPolicy":"fixed"})", false},
        {R"({"trackId":"t","name":"n","seedPolicy":"fixed","recipe":)" + recipe +
             R"(,"includeClip":"yes"})",
         false},
        {R"({"trackId":"t","name":"n","seedPolicy":"fixed","recipe":)" + recipe +
             R"(,"lora":{"packId":"p"}})",
         false},
        {R"(["t","n",["a"],null,"fixed",null,)" + recipe + "]", true},
        {R"(["t","n",["a"],null,"fixed",null,)" + recipe + ",true]", true},
        {R"(["t","n",["a"],null,"fixed",null,)" + recipe + ",true,1]", false},
        {R"(["t","n",["a"],null,"fixed",null])", false},
        {R"("t")", false},
        {"null", false},
        {"7", false},
    };
    for (const auto& c : cases) {
        const auto read = personas::read_request(json(c.text));
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        if (!read) {
            EXPECT_EQ(read.error(), personas::kRequestInvalid);
        }
    }
    const auto array = personas::read_request(
        json(R"(["t","n",["a"],{"packId":"p","version":"1"},"fixed","v",)" + recipe + ",true]"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->track_id, "t");
    EXPECT_EQ(array->include_clip, std::optional<bool>(true));
    ASSERT_TRUE(array->lora);
    EXPECT_EQ(array->lora->pack_id, "p");
}

TEST_F(PersonaChannels, ANewLibraryHasNoPersonas) {
    EXPECT_EQ(data_of(call("personas:list")), json("[]"));
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(PersonaChannels, CreateFromATakeWithoutAndWithTheClip) {
    const std::string track = take("night drive");
    const std::int64_t before = wall_ms();
    const Value plain = data_of(create(track, "  Night   Drive  ",
                                       R"(,"styleChips":["Lo  Fi","lo fi","","Dream Pop"],)"
                                       R"("vocalDescription":"  airy  ")"));
    const std::int64_t after = wall_ms();
    const auto& o = plain.as_object();
    std::vector<std::string> keys;
    for (const auto& m : o)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "name", "createdAt", "sourceTrackId",
                                              "styleChips", "seedPolicy", "vocalDescription",
                                              "recipe", "label"}));
    EXPECT_EQ(text_of(plain, "name"), "Night   Drive");
    EXPECT_EQ(text_of(plain, "sourceTrackId"), track);
    EXPECT_EQ(o.at("styleChips"), json(R"(["lo fi","dream pop"])"));
    EXPECT_EQ(text_of(plain, "vocalDescription"), "airy");
    EXPECT_EQ(text_of(plain, "seedPolicy"), "fixed");
    EXPECT_EQ(o.at("recipe"), json(kRecipe));
    EXPECT_EQ(text_of(plain, "label"), "keeps the feel, not a voice clone");
    // One clock reading is both the creation time and the id's time part.
    const std::int64_t created = o.at("createdAt").to_number<std::int64_t>();
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    const std::string id = text_of(plain, "id");
    EXPECT_EQ(ulid_time(id), created);

    const fs::path folder = store() / id;
    EXPECT_EQ((std::set<std::string>{"persona.json"}), [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.insert(e.path().filename().string());
        return names;
    }());
    const std::string doc = quarn_test::read_file(folder / "persona.json");
    EXPECT_EQ(doc.back(), '\n');
    EXPECT_NE(doc.find("\n  \"schema\": 1"), std::string::npos) << doc;
    EXPECT_EQ(json(doc), plain);

    const Value clipped = data_of(create(track, "With clip", R"(,"includeClip":true)"));
    EXPECT_EQ(text_of(clipped, "referenceClip"), "reference.wav");
    const fs::path clip = store() / text_of(clipped, "id") / "reference.wav";
    EXPECT_EQ(quarn_test::read_file(clip), quarn_test::read_file(root() / track / "audio.wav"));
    EXPECT_EQ(text_of(clipped, "vocalDescription"), "");

    // Newest first.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{text_of(clipped, "id"), id}));
    EXPECT_EQ(data_of(call("personas:get", "[" + jstr(id) + "]")), plain);
}

TEST_F(PersonaChannels, CreateRefusals) {
    const std::string track = take("a take");
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"[]", "persona request is invalid"},
        {R"(["not a request"])", "persona request is invalid"},
        {request(track, "n", R"(,"colour":"red")"), "persona request is invalid"},
        {R"([{"trackId":")" + track + R"(","name":"n","seedPolicy":"always","recipe":)" + kRecipe +
             "}]",
         "persona request is invalid"},
        {R"([{"trackId":")" + track + R"(","name":"n","seedPolicy":"fixed"}])",
         "persona request is invalid"},
        {request("01hf7yat00aaaaaaaaaaaaaaaa", "n"), "take is unavailable"},
        {request("../etc", "n"), "take is unavailable"},
        {request(track, " \t "), "persona name is required"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call("personas:create-from-take", c.args)), c.error) << c.args;
    // A take whose audio is gone is unavailable too.
    const std::string other = take("other");
    fs::remove(root() / other / "audio.wav");
    EXPECT_EQ(error_of(create(other, "n")), "take is unavailable");
    EXPECT_EQ(data_of(call("personas:list")), json("[]"));
}

TEST_F(PersonaChannels, TheClipMayHoldThirtyTwoMebibytesAndNoMore) {
    const std::string track = take("big");
    const fs::path audio = root() / track / "audio.wav";
    fs::resize_file(audio, 33'554'433);
    EXPECT_EQ(error_of(create(track, "Too big", R"(,"includeClip":true)")),
              "reference clip is 33554433 bytes; max 33554432");
    // Nothing is left behind, not even a staging folder.
    if (fs::exists(store())) {
        EXPECT_TRUE(fs::is_empty(store()));
    }
    // Without the clip the size does not matter.
    EXPECT_TRUE(data_of(create(track, "No clip")).is_object());

    fs::resize_file(audio, 33'554'432);
    const Value made = data_of(create(track, "Just fits", R"(,"includeClip":true)"));
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(fs::file_size(store() / text_of(made, "id") / "reference.wav"), 33'554'432u);
}

TEST_F(PersonaChannels, GetRenameAndDelete) {
    const std::string track = take("t");
    const Value made = data_of(create(track, "Original"));
    const std::string id = text_of(made, "id");
    const std::string absent = "01hf7yat00aaaaaaaaaaaaaaaa";

    // An id that is not a text is the renderer's String() of it, which the store's id test
    // refuses.
    EXPECT_EQ(error_of(call("personas:get")), "not a persona id: null");
    EXPECT_EQ(error_of(call("personas:get", "[12]")), "not a persona id: 12");
    EXPECT_EQ(text_of(data_of(call("personas:get", "[" + jstr(id) + "]")), "name"), "Original");
    EXPECT_EQ(error_of(call("personas:get", R"(["12"])")), "not a persona id: 12");
    EXPECT_EQ(data_of(call("personas:get", "[" + jstr(absent) + "]")), Value(nullptr));

    EXPECT_EQ(error_of(call("personas:rename", R"(["bad id",5])")), "name is invalid");
    EXPECT_EQ(error_of(call("personas:rename", R"(["bad id"])")), "name is invalid");
    EXPECT_EQ(error_of(call("personas:rename", R"(["bad id","x"])")), "not a persona id: bad id");
    EXPECT_EQ(error_of(call("personas:rename", "[" + jstr(absent) + R"(,"x"])")),
              "no persona " + absent);
    EXPECT_EQ(error_of(call("personas:rename", "[" + jstr(id) + R"(,"   "])")),
              "persona name is required");

    std::string long_name;
    for (int i = 0; i < 200; ++i)
        long_name += static_cast<char>('a' + i % 26);
    const Value renamed =
        data_of(call("personas:rename", "[" + jstr(id) + "," + jstr(long_name) + "]"));
    EXPECT_EQ(text_of(renamed, "name"), long_name.substr(0, 80)); // the one cap of names
    // Only the name changed.
    Value expected = made;
    expected.as_object()["name"] = quarn_json::String(long_name.substr(0, 80));
    EXPECT_EQ(renamed, expected);
    EXPECT_EQ(json(quarn_test::read_file(store() / id / "persona.json")), renamed);
    EXPECT_FALSE(fs::exists(store() / id / "persona.json.tmp"));

    EXPECT_EQ(error_of(call("personas:delete")), "not a persona id: null");
    EXPECT_EQ(error_of(dispatch_as_agent("personas:delete", "[" + jstr(id) + "]")),
              "an agent token cannot call personas:delete");
    const std::int64_t before = wall_ms();
    EXPECT_EQ(data_of(call("personas:delete", "[" + jstr(id) + "]")), Value(nullptr));
    const std::int64_t after = wall_ms();
    EXPECT_FALSE(fs::exists(store() / id));
    std::vector<fs::path> trashed;
    for (const auto& e : fs::directory_iterator(store() / ".trash"))
        trashed.push_back(e.path());
    ASSERT_EQ(trashed.size(), 1u);
    const std::string name = trashed[0].filename().string();
    ASSERT_EQ(name.rfind(id + "-", 0), 0u) << name;
    const std::int64_t stamp = std::stoll(name.substr(id.size() + 1));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(fs::exists(trashed[0] / "persona.json"));

    EXPECT_EQ(error_of(call("personas:delete", "[" + jstr(id) + "]")), "no persona " + id);
    EXPECT_EQ(data_of(call("personas:list")), json("[]"));
}

TEST_F(PersonaChannels, TheListingPassesOverWhatIsNotAPersona) {
    const std::string track = take("t");
    const Value made = data_of(create(track, "Real"));
    const std::string id = text_of(made, "id");
    const std::string doc = quarn_test::read_file(store() / id / "persona.json");

    // Two more personas with one creation time: the greater id comes first.
    const std::string low = "01hf7yat00aaaaaaaaaaaaaaaa";
    const std::string high = "01hf7yat00bbbbbbbbbbbbbbbb";
    auto copy_as = [&](const std::string& other, std::int64_t created) {
        Value v = json(doc);
        v.as_object()["id"] = quarn_json::String(other);
        v.as_object()["createdAt"] = created;
        fs::create_directories(store() / other);
        quarn_test::write_file(store() / other / "persona.json", quarn_json::to_string(v) + "\n");
    };
    const std::int64_t later = made.as_object().at("createdAt").to_number<std::int64_t>() + 1000;
    copy_as(low, later);
    copy_as(high, later);

    // What the listing passes over.
    fs::create_directories(store() / ".trash" / (id + "-1"));
    fs::create_directories(store() / (".staging-" + low));
    quarn_test::write_file(store() / "stray.txt", "x");
    fs::create_directories(store() / "01hf7yat00cccccccccccccccc"); // no persona.json
    const std::string damaged = "01hf7yat00dddddddddddddddd";
    fs::create_directories(store() / damaged);
    quarn_test::write_file(store() / damaged / "persona.json", "{ not json");
    const std::string misnamed = "01hf7yat00eeeeeeeeeeeeeeee";
    fs::create_directories(store() / misnamed);
    quarn_test::write_file(store() / misnamed / "persona.json", doc); // names another id

    EXPECT_EQ(listed_ids(), (std::vector<std::string>{high, low, id}));
    // The damaged ones answer their own errors when asked for.
    EXPECT_EQ(error_of(call("personas:get", "[" + jstr(misnamed) + "]")),
              "persona " + misnamed + " names id " + id);
    EXPECT_EQ(error_of(call("personas:get", "[" + jstr(damaged) + "]")),
              "persona is not a JSON object");
    EXPECT_EQ(data_of(call("personas:get", R"(["01hf7yat00cccccccccccccccc"])")), Value(nullptr));
}

} // namespace

} // namespace library_personas_test
