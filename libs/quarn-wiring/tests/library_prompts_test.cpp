// The prompt history over the library channels: starred first then most recent, and removal and
// clearing that write only what they drop.
#include "library_wiring_support.hpp"

namespace library_test {
namespace {

TEST_F(LibraryWiring, PromptsListStarredFirstThenMostRecent) {
    wire();
    for (const char* text : {"one", "two", "three", "four"})
        ASSERT_TRUE(rt.sync([&] { return library->record_prompt_use(text); }));
    std::map<std::string, std::string> ids;
    edit([&](quarn_library::store::LibraryData& doc) {
        for (auto& p : doc.prompts) {
            ids[p.text] = p.id;
            if (p.text == "one") p.last_used_at = 100;
            if (p.text == "two") {
                p.last_used_at = 50;
                p.starred = true;
            }
            if (p.text == "three") p.last_used_at = 200;
            if (p.text == "four") {
                p.last_used_at = 100; // ties with "one", recorded after it
                p.use_count = -3;
            }
        }
    });
    auto texts = [&] {
        std::vector<std::string> out;
        const auto listed = data_of(call("library:prompts", "[1]"));
        for (const auto& p : listed.as_array())
            out.emplace_back(p.as_object().at("text").as_string());
        return out;
    };
    EXPECT_EQ(texts(), (std::vector<std::string>{"two", "three", "one", "four"}));
    const auto listed = data_of(call("library:prompts"));
    const auto& four = listed.as_array()[3].as_object();
    EXPECT_EQ(four.at("useCount"), Value(0));
    std::vector<std::string> keys;
    for (const auto& m : four)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "lastUsedAt", "useCount", "starred"}));

    // Starring keeps the time and moves the entry into the starred group.
    const auto starred = data_of(call("library:prompt-star", "[\"" + ids["one"] + "\", true]"));
    EXPECT_EQ(starred.as_object().at("starred"), Value(true));
    EXPECT_EQ(starred.as_object().at("lastUsedAt"), Value(100));
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three", "four"}));

    // Starring a starred entry answers it unchanged.
    EXPECT_EQ(data_of(call("library:prompt-star", "[\"" + ids["one"] + "\", true]")), starred);

    for (const char* bad : {"1", R"("true")", "null"})
        EXPECT_EQ(error_of(call("library:prompt-star", "[\"" + ids["one"] + "\"," + bad + "]")),
                  "starred is invalid")
            << bad;
    EXPECT_EQ(error_of(call("library:prompt-star", "[null, true]")), "unknown prompt null");
    EXPECT_EQ(error_of(call("library:prompt-star", "[\"x\"]")), "starred is invalid");
}

TEST_F(LibraryWiring, PromptRemoveAndClearWriteOnlyWhatTheyDrop) {
    wire();
    for (const char* text : {"keep me", "drop me", "and me"})
        ASSERT_TRUE(rt.sync([&] { return library->record_prompt_use(text); }));
    // Another use of the same first line counts for the entry first recorded.
    ASSERT_TRUE(rt.sync([&] { return library->record_prompt_use("  KEEP me\nother words"); }));
    auto listed = data_of(call("library:prompts"));
    ASSERT_EQ(listed.as_array().size(), 3u);
    std::map<std::string, std::string> ids;
    for (const auto& p : listed.as_array()) {
        ids[std::string(p.as_object().at("text").as_string())] =
            std::string(p.as_object().at("id").as_string());
        if (p.as_object().at("text") == Value("keep me")) {
            EXPECT_EQ(p.as_object().at("useCount"), Value(2));
        }
    }
    data_of(call("library:prompt-star", "[\"" + ids["keep me"] + "\", true]"));

    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:prompt-remove", R"(["no such entry"])")), Value(nullptr));
    EXPECT_EQ(document_text(), before);
    EXPECT_EQ(data_of(call("library:prompt-remove", "[\"" + ids["drop me"] + "\"]")),
              Value(nullptr));
    EXPECT_EQ(data_of(call("library:prompts")).as_array().size(), 2u);

    EXPECT_EQ(data_of(call("library:prompts-clear", "[\"ignored\"]")), Value(1));
    const auto only_starred = document_text();
    EXPECT_EQ(data_of(call("library:prompts-clear")), Value(0));
    EXPECT_EQ(document_text(), only_starred);
    const auto left = data_of(call("library:prompts"));
    ASSERT_EQ(left.as_array().size(), 1u);
    EXPECT_EQ(left.as_array()[0].as_object().at("text"), Value("keep me"));
}

} // namespace
} // namespace library_test
