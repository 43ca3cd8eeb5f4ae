// Every name the library's channels take, by one rule: tracks, folders, playlists and workspaces,
// created and renamed with names that hide characters, reverse the text around them or run long,
// read back from the replies, the lists and the documents on disk.
#include "library_wiring_support.hpp"

#include "quarn_json/utf8.hpp"

#include <string>
#include <vector>

namespace library_names_test {
namespace {

using namespace library_test;

// One hostile name as the page sends it (JSON string contents) and the name that is kept.
struct Hostile {
    const char* sent;
    const char* kept;
};

const Hostile kHostile[] = {
    {R"(Phone \u202egnp.exe)", "Phone gnp.exe"},
    {R"(\u0000nul\u0007bell\u001besc\u007fdel)", "nulbellescdel"},
    {R"(c1\u0080\u009fmark)", "c1mark"},
    {R"(tab\tline\nfeed\u0085next)", "tab line feed next"},
    {R"(\u061cbidi\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069)", "bidi"},
    {R"(zero\u200b\u200c\u200d\u2060width)", "zerowidth"},
    {R"(\ufeffbom)", "bom"},
    {R"(line\u2028para\u2029graph)", "line para graph"},
    {R"(tag\udb40\udc41\udb40\udc7f)", "tag"},
    {R"(soft\u00adhy\u034fphen\u180e\u115f\u3164\uffa0\ud834\udd73)", "softhyphen"},
    // A name may be a device name; only a file made from it may not.
    {R"(CON)", "CON"},
    {R"(con.txt)", "con.txt"},
};

// Written out here rather than taken from the rule under test: the characters no kept name holds.
bool hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x00AD || c == 0x034F || c == 0x061C ||
           c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The first string of the JSON value (at any depth) that holds such a character, if any.
std::optional<std::string> with_hidden(const Value& v) {
    if (v.is_string()) {
        const std::string_view s = v.as_string();
        for (std::size_t i = 0; i < s.size();) {
            const auto cp = quarn_json::utf8::decode_at(s, i);
            if (cp.valid && hidden(cp.value)) return std::string(s);
            i += cp.valid ? cp.length : 1;
        }
    } else if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (auto found = with_hidden(e)) return found;
    } else if (v.is_object()) {
        for (const auto& m : v.as_object())
            if (auto found = with_hidden(m.value())) return found;
    }
    return std::nullopt;
}

class LibraryNames : public LibraryWiring {
protected:
    std::string id_of(const Value& v) { return std::string(v.as_object().at("id").as_string()); }
    std::string name_of(const Value& v) {
        return std::string(v.as_object().at("name").as_string());
    }
    static std::string one(const std::string& sent) { return "[\"" + sent + "\"]"; }
    static std::string two(const std::string& id, const std::string& sent) {
        return "[\"" + id + "\",\"" + sent + "\"]";
    }
    Value file(const char* name) const {
        return json(quarn_test::read_file(library->tracks_root() / name));
    }
};

TEST_F(LibraryNames, EveryTakerKeepsTheSameNameOfAHostileOne) {
    wire();
    const auto track = take("to rename");
    const auto folder = id_of(data_of(call("library:folder-create", R"(["folder"])")));
    const auto playlist = id_of(data_of(call("library:playlistCreate", R"(["playlist"])")));
    const auto workspace = id_of(data_of(call("library:workspaceCreate", R"(["workspace",{}])")));
    for (const auto& h : kHostile) {
        SCOPED_TRACE(h.sent);
        // A rename of one of each kind, and a new one of each kind under the name (after a word,
        // so that it is not the renamed one's).
        const std::string fresh = std::string("new ") + h.sent;
        const std::string kept_fresh = std::string("new ") + h.kept;
        EXPECT_EQ(name_of(data_of(call("library:rename", two(track, h.sent)))), h.kept);
        EXPECT_EQ(stored(track).at("name"), Value(h.kept));
        EXPECT_EQ(name_of(data_of(call("library:folder-rename", two(folder, h.sent)))), h.kept);
        EXPECT_EQ(name_of(data_of(call("library:folder-create", one(fresh)))), kept_fresh);
        EXPECT_EQ(name_of(data_of(call("library:playlistRename", two(playlist, h.sent)))), h.kept);
        EXPECT_EQ(name_of(data_of(call("library:playlistCreate", one(fresh)))), kept_fresh);
        EXPECT_EQ(name_of(data_of(call("library:workspaceRename", two(workspace, h.sent)))),
                  h.kept);
        EXPECT_EQ(name_of(data_of(call("library:workspaceCreate", "[\"" + fresh + "\",{}]"))),
                  kept_fresh);
    }
    // Nothing hidden reached the lists or the documents on disk.
    for (const char* channel :
         {"library:list", "library:folders", "library:playlists", "library:workspaces"}) {
        const Value listed = data_of(call(channel));
        EXPECT_EQ(with_hidden(listed), std::nullopt) << channel;
    }
    for (const char* document : {"library.json", "playlists.json", "workspaces.json"})
        EXPECT_EQ(with_hidden(file(document)), std::nullopt) << document;
}

// A name that differs from another only by what the rule takes away is the same name.
TEST_F(LibraryNames, LookAlikeNamesAreTaken) {
    wire();
    for (const char* channel :
         {"library:folder-create", "library:playlistCreate", "library:workspaceCreate"}) {
        const std::string tail = std::string(channel) == "library:workspaceCreate" ? ",{}]" : "]";
        ASSERT_TRUE(call(channel, R"(["Mix")" + tail).as_object().at("ok").as_bool());
        const std::string kind = std::string(channel) == "library:folder-create"    ? "folder"
                                 : std::string(channel) == "library:playlistCreate" ? "playlist"
                                                                                    : "workspace";
        EXPECT_EQ(error_of(call(channel, R"(["Mi\u200bx\u202e")" + tail)),
                  "a " + kind + R"( named "Mix" already exists)")
            << channel;
    }
}

TEST_F(LibraryNames, OneCapForEveryName) {
    wire();
    const auto track = take("long");
    const std::string long_name(10000, 'x');
    // A track's name is cut to the cap, as its rename trims; the others are refused above it.
    EXPECT_EQ(name_of(data_of(call("library:rename", two(track, long_name)))),
              std::string(80, 'x'));
    EXPECT_EQ(stored(track).at("name"), Value(std::string(80, 'x')));
    // An emoji that would straddle the cap is left out whole.
    std::string emoji = "a";
    for (int i = 0; i < 50; ++i)
        emoji += "\\ud83c\\udfb5";
    std::string cut = "a";
    for (int i = 0; i < 39; ++i)
        cut += "\xF0\x9F\x8E\xB5";
    EXPECT_EQ(name_of(data_of(call("library:rename", two(track, emoji)))), cut);

    const std::string at_cap(80, 'y');
    const std::string over = at_cap + "y";
    // Hidden characters do not count: they are gone before the length is judged.
    const std::string padded = at_cap + R"(\u200b\u202e\ufeff)";
    const struct {
        const char* create;
        const char* error;
        const char* tail;
    } kinds[] = {
        {"library:folder-create", "folder name must be 80 characters or fewer", "]"},
        {"library:playlistCreate", "playlist name must be 80 characters or fewer", "]"},
        {"library:workspaceCreate", "workspace name must be 80 characters or fewer", ",{}]"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.create);
        EXPECT_EQ(error_of(call(k.create, "[\"" + over + "\"" + k.tail)), k.error);
        EXPECT_EQ(name_of(data_of(call(k.create, "[\"" + padded + "\"" + k.tail))), at_cap);
    }
}

TEST_F(LibraryNames, ANameOfNothingButHiddenCharactersIsNoName) {
    wire();
    const auto track = take("keep my name");
    const auto before = name_of(data_of(call("library:list")).as_array().front());
    const std::string nothing = R"(\u200b\u202e\ufeff\u2028\udb40\udc41\t)";
    EXPECT_EQ(name_of(data_of(call("library:rename", two(track, nothing)))), before);
    const auto folder = id_of(data_of(call("library:folder-create", R"(["f"])")));
    const auto playlist = id_of(data_of(call("library:playlistCreate", R"(["p"])")));
    const auto workspace = id_of(data_of(call("library:workspaceCreate", R"(["w",{}])")));
    const std::pair<Value, const char*> refused[] = {
        {call("library:folder-create", one(nothing)), "folder name is required"},
        {call("library:folder-rename", two(folder, nothing)), "folder name is required"},
        {call("library:playlistCreate", one(nothing)), "playlist name is required"},
        {call("library:playlistRename", two(playlist, nothing)), "playlist name is required"},
        {call("library:workspaceCreate", "[\"" + nothing + "\",{}]"), "workspace name is required"},
        {call("library:workspaceRename", two(workspace, nothing)), "workspace name is required"},
    };
    for (const auto& [reply, error] : refused)
        EXPECT_EQ(error_of(reply), error);
}

} // namespace
} // namespace library_names_test
