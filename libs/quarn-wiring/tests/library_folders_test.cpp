// The library's folders over its channels: names, renames, order and renumbering, removal that
// reparents and unfiles, and moving a track in and out.
#include "library_wiring_support.hpp"

#include <string>

namespace library_test {
namespace {

std::string folder_id(const Value& folder) {
    return std::string(folder.as_object().at("id").as_string());
}

TEST_F(LibraryWiring, FolderNamesKeepNoControlsOrDirectionOverrides) {
    wire();
    // A right-to-left override, NUL, a bell, a tab and a right-to-left mark.
    const auto made = data_of(
        call("library:folder-create", R"([" \u202eMixes\u0000 \u0007Old\u0009Takes\u200f "])"));
    EXPECT_EQ(made.as_object().at("name"), Value("Mixes Old Takes"));
    // The document holds the name as it is shown, nothing hidden before or in it.
    EXPECT_NE(document_text().find("\"Mixes Old Takes\""), std::string::npos);
    EXPECT_EQ(document_text().find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(document_text().find("\\u0000"), std::string::npos);
    const std::string id(made.as_object().at("id").as_string());

    const auto before = document_text();
    EXPECT_EQ(error_of(call("library:folder-create", R"(["\u202e\u0000\u2066\u2069\u0085"])")),
              "folder name is required");
    // What is left is the name the rules judge: taken, reserved.
    EXPECT_EQ(error_of(call("library:folder-create", R"(["mixes\u202d old takes"])")),
              R"(a folder named "mixes old takes" already exists)");
    EXPECT_EQ(error_of(call("library:folder-create", R"(["No\u200e Folder"])")),
              R"("No Folder" is reserved by the Library)");
    EXPECT_EQ(document_text(), before);

    const auto renamed =
        data_of(call("library:folder-rename", "[\"" + id + R"(", "\u2067Demos\u2069\u001b"])"));
    EXPECT_EQ(renamed.as_object().at("name"), Value("Demos"));
}

TEST_F(LibraryWiring, FolderNamesAreTrimmedUniqueAndNotReserved) {
    wire();
    EXPECT_EQ(data_of(call("library:folders")), json("[]"));
    const auto demos = data_of(call("library:folder-create", R"(["  Demos  "])"));
    const auto& d = demos.as_object();
    EXPECT_EQ(d.at("name"), Value("Demos"));
    EXPECT_EQ(d.at("sortOrder"), Value(0));
    EXPECT_EQ(d.at("id").as_string().size(), 26u);
    EXPECT_TRUE(d.at("createdAt").is_int64() || d.at("createdAt").is_uint64());
    EXPECT_FALSE(d.contains("parentId"));
    std::vector<std::string> keys;
    for (const auto& m : d)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "sortOrder"}));

    const auto before = document_text();
    const std::pair<const char*, const char*> refused[] = {
        {R"(["demos"])", R"(a folder named "demos" already exists)"},
        {R"(["All Tracks"])", R"("All Tracks" is reserved by the Library)"},
        {R"([" NO FOLDER "])", R"("NO FOLDER" is reserved by the Library)"},
        {R"(["   "])", "folder name is required"},
        {"[42]", "name is invalid"},
        {"[]", "name is invalid"},
        {"[null]", "name is invalid"},
    };
    for (const auto& [args, text] : refused)
        EXPECT_EQ(error_of(call("library:folder-create", args)), text) << args;
    const std::string eighty(80, 'x');
    EXPECT_EQ(error_of(call("library:folder-create", "[\"" + eighty + "y\"]")),
              "folder name must be 80 characters or fewer");
    EXPECT_EQ(document_text(), before);

    const auto next = data_of(call("library:folder-create", "[\"" + eighty + "\"]"));
    EXPECT_EQ(next.as_object().at("sortOrder"), Value(1));
    // Forty characters above U+FFFF count eighty units.
    std::string astral;
    for (int i = 0; i < 40; ++i)
        astral += "\xF0\x9F\x8E\xB5";
    EXPECT_EQ(
        data_of(call("library:folder-create", "[\"" + astral + "\"]")).as_object().at("sortOrder"),
        Value(2));
    EXPECT_EQ(error_of(call("library:folder-create", "[\"" + astral + "x\"]")),
              "folder name must be 80 characters or fewer");

    const auto listed = data_of(call("library:folders", R"(["extra"])"));
    ASSERT_EQ(listed.as_array().size(), 3u);
    EXPECT_EQ(listed.as_array()[0], demos);
}

TEST_F(LibraryWiring, FolderRenameChecksTheIdFirstAndWritesOnlyAChange) {
    wire();
    const auto demos = folder_id(data_of(call("library:folder-create", R"(["Demos"])")));
    data_of(call("library:folder-create", R"(["Mixes"])"));
    EXPECT_EQ(error_of(call("library:folder-rename", R"(["nope", ""])")), "unknown folder nope");
    EXPECT_EQ(error_of(call("library:folder-rename", R"(["nope", 3])")), "name is invalid");
    EXPECT_EQ(error_of(call("library:folder-rename", "[\"" + demos + R"(", "mixes"])")),
              R"(a folder named "mixes" already exists)");

    const auto before = document_text();
    const auto same = data_of(call("library:folder-rename", "[\"" + demos + R"(", " Demos "])"));
    EXPECT_EQ(same.as_object().at("name"), Value("Demos"));
    EXPECT_EQ(document_text(), before);

    const auto cased = data_of(call("library:folder-rename", "[\"" + demos + R"(", "DEMOS"])"));
    EXPECT_EQ(cased.as_object().at("name"), Value("DEMOS"));
    EXPECT_EQ(cased.as_object().at("sortOrder"), same.as_object().at("sortOrder"));
    EXPECT_EQ(cased.as_object().at("createdAt"), same.as_object().at("createdAt"));
    EXPECT_NE(document_text(), before);
}

TEST_F(LibraryWiring, FolderOrderAndTheRenumberingAtTheLargestSortOrder) {
    wire();
    data_of(call("library:folder-create", R"(["Banana"])"));
    data_of(call("library:folder-create", R"(["apple"])"));
    data_of(call("library:folder-create", R"(["cherry"])"));
    edit([](quarn_library::store::LibraryData& doc) {
        for (auto& f : doc.folders)
            f.sort_order = f.name == "cherry" ? 9007199254740991.0 : 5.0;
    });
    const auto listed = data_of(call("library:folders"));
    std::vector<std::string> names;
    for (const auto& f : listed.as_array())
        names.emplace_back(f.as_object().at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "Banana", "cherry"}));

    const auto made = data_of(call("library:folder-create", R"(["date"])"));
    EXPECT_EQ(made.as_object().at("sortOrder"), Value(3));
    std::vector<std::pair<std::string, Value>> after;
    const auto relisted = data_of(call("library:folders"));
    for (const auto& f : relisted.as_array())
        after.emplace_back(std::string(f.as_object().at("name").as_string()),
                           f.as_object().at("sortOrder"));
    EXPECT_EQ(
        after,
        (std::vector<std::pair<std::string, Value>>{
            {"apple", Value(0)}, {"Banana", Value(1)}, {"cherry", Value(2)}, {"date", Value(3)}}));
}

TEST_F(LibraryWiring, RemovingAFolderReparentsItsChildrenAndUnfilesItsTracks) {
    wire();
    const auto projects = folder_id(data_of(call("library:folder-create", R"(["Projects"])")));
    const auto mixes = folder_id(data_of(call("library:folder-create", R"(["Mixes"])")));
    const auto stems = folder_id(data_of(call("library:folder-create", R"(["Stems"])")));
    edit([&](quarn_library::store::LibraryData& doc) {
        for (auto& f : doc.folders) {
            if (f.id == mixes) f.parent_id = projects;
            if (f.id == stems) f.parent_id = mixes;
        }
    });
    const auto live = take("live");
    const auto trashed = take("trashed");
    const auto elsewhere = take("elsewhere");
    data_of(call("library:move-to-folder", "[\"" + live + "\",\"" + mixes + "\"]"));
    data_of(call("library:move-to-folder", "[\"" + trashed + "\",\"" + mixes + "\"]"));
    data_of(call("library:move-to-folder", "[\"" + elsewhere + "\",\"" + projects + "\"]"));
    data_of(call("library:trash", "[\"" + trashed + "\"]"));

    const auto snapshot = data_of(call("library:folder-remove", "[\"" + mixes + "\"]"));
    const auto& s = snapshot.as_object();
    ASSERT_EQ(s.at("tracks").as_array().size(), 3u);
    for (const auto& row : s.at("tracks").as_array()) {
        const auto& r = row.as_object();
        if (r.at("id") == Value(elsewhere)) {
            EXPECT_EQ(r.at("folderId"), Value(projects));
        } else {
            EXPECT_FALSE(r.contains("folderId")) << r.at("id");
        }
        EXPECT_FALSE(r.contains("detected"));
    }
    ASSERT_EQ(s.at("folders").as_array().size(), 2u);
    for (const auto& f : s.at("folders").as_array()) {
        if (f.as_object().at("id") == Value(stems)) {
            EXPECT_EQ(f.as_object().at("parentId"), Value(projects));
        }
    }
    EXPECT_FALSE(stored(trashed).contains("folderId"));
    EXPECT_TRUE(stored(trashed).contains("trashedAt"));

    // A top-level folder's children become top-level.
    const auto top = data_of(call("library:folder-remove", "[\"" + projects + "\"]"));
    ASSERT_EQ(top.as_object().at("folders").as_array().size(), 1u);
    EXPECT_FALSE(top.as_object().at("folders").as_array()[0].as_object().contains("parentId"));

    EXPECT_EQ(error_of(call("library:folder-remove")), "unknown folder null");
    EXPECT_EQ(error_of(call("library:folder-remove", "[\"" + mixes + "\"]")),
              "unknown folder " + mixes);
}

TEST_F(LibraryWiring, MovingATrackIntoAndOutOfAFolder) {
    wire();
    const auto folder = folder_id(data_of(call("library:folder-create", R"(["Keepers"])")));
    const auto id = take("filed");
    const auto moved =
        data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]"));
    EXPECT_EQ(moved.as_object().at("folderId"), Value(folder));
    EXPECT_EQ(stored(id).at("folderId"), Value(folder));

    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]")),
              moved);
    EXPECT_EQ(document_text(), before);

    EXPECT_EQ(error_of(call("library:move-to-folder", "[\"" + id + R"(", "nowhere"])")),
              "unknown folder nowhere");
    EXPECT_EQ(error_of(call("library:move-to-folder", "[\"" + id + "\", 5]")),
              "folderId is invalid");
    EXPECT_EQ(error_of(call("library:move-to-folder", R"(["ghost", 5])")), "folderId is invalid");
    EXPECT_EQ(error_of(call("library:move-to-folder", R"(["ghost", null])")),
              "unknown track ghost");
    EXPECT_EQ(document_text(), before);

    const auto out = data_of(call("library:move-to-folder", "[\"" + id + "\", \"\"]"));
    EXPECT_FALSE(out.as_object().contains("folderId"));
    EXPECT_FALSE(stored(id).contains("folderId"));
    data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]"));
    EXPECT_FALSE(data_of(call("library:move-to-folder", "[\"" + id + "\", null]"))
                     .as_object()
                     .contains("folderId"));
    data_of(call("library:move-to-folder", "[\"" + id + "\",\"" + folder + "\"]"));
    EXPECT_FALSE(data_of(call("library:move-to-folder", "[\"" + id + "\"]"))
                     .as_object()
                     .contains("folderId"));
}

} // namespace
} // namespace library_test
