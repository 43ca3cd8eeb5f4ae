// The workspace channels over a real Core server and the Core host's track library on disk:
// "workspaces.json" after each change, the view argument, the name and folder rules in their
// order, the limit of 50, and the pruning of folders that left the library.
#include "quarn_core/wiring/library_workspaces.hpp"

#include "library_fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace library_workspaces_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_wiring_test;
using quarn_json::Value;
namespace workspaces = quarn_core::wiring::library::workspaces;

std::string text_of(const Value& v, std::string_view key) {
    return std::string(v.as_object().at(key).as_string());
}

// The take filter with no member set, as its writer writes it.
const char* const kEmptyFilter =
    R"({"like":null,"tag":null,"operation":null,"engine":null,"hasStems":null,"bpmMin":null,)"
    R"("bpmMax":null,"keyPitchClass":null,"keyMode":null,"scope":"live"})";

class WorkspaceChannels : public LibraryChannels {
protected:
    void SetUp() override { wire(&workspaces::register_from); }

    fs::path doc() const { return root() / "workspaces.json"; }
    ino_t doc_inode() const {
        struct stat st {};
        EXPECT_EQ(::stat(doc().c_str(), &st), 0);
        return st.st_ino;
    }
    Value doc_json() const { return json(quarn_test::read_file(doc())); }
    Value saved() const { return doc_json().as_object().at("workspaces"); }

    std::string folder(const std::string& name) {
        auto made = rt.sync([&] { return library->create_folder(name); });
        EXPECT_TRUE(made) << made.error().display();
        return made ? made->id : std::string();
    }
    std::string create(std::string_view name, std::string_view spec = "{}") {
        const Value made = data_of(
            call("library:workspaceCreate", "[" + jstr(name) + "," + std::string(spec) + "]"));
        return made.is_object() ? text_of(made, "id") : std::string();
    }
};

TEST(WorkspaceRegistration, NothingWithoutATrackLibrary) {
    CoreServer core;
    auto d = quarn_core::wiring::deps::SliceDeps::create(
        "/nonexistent", quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
        core.bus(), core.rt.executor());
    ASSERT_TRUE(workspaces::register_from(core.registry(), d));
    for (const char* channel : {"library:workspaces", "library:workspaceDelete"})
        EXPECT_EQ(error_of(core.call(channel)), unknown(channel));
}

TEST_F(WorkspaceChannels, AnEmptySpecIsTheEmptyViewAndTheRecordIsFlat) {
    const Value made = data_of(call("library:workspaceCreate", R"(["  Live takes ",{}])"));
    std::vector<std::string> keys;
    for (const auto& m : made.as_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "updatedAt", "filter",
                                              "folderIds", "unfiled"}));
    EXPECT_EQ(text_of(made, "name"), "Live takes");
    EXPECT_EQ(text_of(made, "id").size(), 26u);
    EXPECT_EQ(made.as_object().at("filter"), json(kEmptyFilter));
    EXPECT_EQ(made.as_object().at("folderIds"), json("[]"));
    EXPECT_EQ(made.as_object().at("unfiled"), json("false"));
    EXPECT_EQ(doc_json().as_object().at("version"), json("1"));
    EXPECT_EQ(saved(), Value(quarn_json::Array{made}));
    EXPECT_EQ(data_of(call("library:workspaces")), saved());
}

TEST_F(WorkspaceChannels, TheSpecArgumentMustBeAnObjectOfTheRightTypes) {
    const std::vector<std::string> refused = {
        "",
        "null",
        "true",
        "3",
        R"("x")",
        "[]",
        R"({"filter":null})",
        R"({"folderIds":null})",
        R"({"unfiled":null})",
        R"({"unfiled":"yes"})",
        R"({"folderIds":[1]})",
        R"({"filter":{"like":"loved"}})",
        R"({"filter":{"scope":null}})",
    };
    for (const auto& spec : refused) {
        const std::string args = spec.empty() ? R"(["Name"])" : R"(["Name",)" + spec + "]";
        EXPECT_EQ(error_of(call("library:workspaceCreate", args)), "workspace is invalid") << spec;
    }
    // The name argument is read first.
    EXPECT_EQ(error_of(call("library:workspaceCreate", "[1,null]")), "name is invalid");
    EXPECT_FALSE(fs::exists(doc()));
    // Members the view does not know are ignored.
    const Value made =
        data_of(call("library:workspaceCreate", R"(["Other",{"colour":"red","unfiled":true}])"));
    EXPECT_EQ(made.as_object().at("unfiled"), json("true"));
}

TEST_F(WorkspaceChannels, NameRules) {
    std::string eighty(80, 'w');
    const struct {
        std::string name;
        std::string error;
    } refused[] = {
        {"All", "\"All\" is reserved by the Library"},
        {"  ALL ", "\"ALL\" is reserved by the Library"},
        {"all", "\"all\" is reserved by the Library"},
        {" \t ", "workspace name is required"},
        {eighty + "w", "workspace name must be 80 characters or fewer"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_of(call("library:workspaceCreate", "[" + jstr(c.name) + ",{}]")), c.error)
            << c.name;
    create("All takes");
    create(eighty);
    EXPECT_EQ(error_of(call("library:workspaceCreate", R"(["all TAKES",{}])")),
              "a workspace named \"all TAKES\" already exists");
    EXPECT_EQ(saved().as_array().size(), 2u);
}

TEST_F(WorkspaceChannels, FolderIdsAreCleanedAndMustNameFolders) {
    const std::string f1 = folder("Drafts");
    const std::string f2 = folder("Finals");
    const Value made =
        data_of(call("library:workspaceCreate",
                     "[\"View\",{\"folderIds\":[" + jstr(f2) + ",\"\"," + jstr(f1) + "," +
                         jstr(f2) + R"(],"filter":{"tag":"keeper","bpmMin":90},"unfiled":true}])"));
    EXPECT_EQ(made.as_object().at("folderIds"), json("[" + jstr(f2) + "," + jstr(f1) + "]"));
    EXPECT_EQ(made.as_object().at("filter"),
              json(R"({"like":null,"tag":"keeper","operation":null,"engine":null,)"
                   R"("hasStems":null,"bpmMin":90,"bpmMax":null,"keyPitchClass":null,)"
                   R"("keyMode":null,"scope":"live"})"));
    EXPECT_EQ(made.as_object().at("unfiled"), json("true"));

    EXPECT_EQ(error_of(call("library:workspaceCreate", R"(["Lost",{"folderIds":["nope"]}])")),
              "unknown folder nope");
    // Update checks the folders before the id.
    EXPECT_EQ(error_of(call("library:workspaceUpdate", R"(["missing",{"folderIds":["nope"]}])")),
              "unknown folder nope");
    EXPECT_EQ(error_of(call("library:workspaceUpdate", R"(["missing",{}])")),
              "unknown workspace missing");
    // The filter's own rule.
    EXPECT_EQ(error_of(call("library:workspaceCreate",
                            R"(["Bad",{"filter":{"bpmMin":120,"bpmMax":90}}])")),
              "invalid filter: bpmMin is above bpmMax");
    EXPECT_EQ(saved().as_array().size(), 1u);
}

TEST_F(WorkspaceChannels, UpdateReplacesTheViewAndAnEqualViewWritesNothing) {
    const std::string f1 = folder("One");
    const std::string f2 = folder("Two");
    const std::string both = "[" + jstr(f1) + "," + jstr(f2) + "]";
    const std::string id = create("View", R"({"folderIds":)" + both + "}");
    const Value first = saved().as_array()[0];

    const ino_t before = doc_inode();
    const Value same = data_of(
        call("library:workspaceUpdate", "[" + jstr(id) + R"(,{"folderIds":)" + both + "}]"));
    EXPECT_EQ(same, first);
    EXPECT_EQ(doc_inode(), before);

    // Another order of the same folders is a change; the name stays.
    const std::string swapped = "[" + jstr(f2) + "," + jstr(f1) + "]";
    const Value changed = data_of(
        call("library:workspaceUpdate", "[" + jstr(id) + R"(,{"folderIds":)" + swapped + "}]"));
    EXPECT_EQ(changed.as_object().at("folderIds"), json(swapped));
    EXPECT_EQ(text_of(changed, "name"), "View");
    EXPECT_NE(doc_inode(), before);
    EXPECT_EQ(saved().as_array()[0], changed);

    // The view is replaced whole: members left out go back to their defaults.
    const Value reset = data_of(call("library:workspaceUpdate", "[" + jstr(id) + ",{}]"));
    EXPECT_EQ(reset.as_object().at("folderIds"), json("[]"));
    EXPECT_EQ(error_of(call("library:workspaceUpdate", "[" + jstr(id) + ",[]]")),
              "workspace is invalid");
}

TEST_F(WorkspaceChannels, RenameAndDelete) {
    const std::string a = create("Alpha");
    const std::string b = create("Beta");
    EXPECT_EQ(error_of(call("library:workspaceRename", "[" + jstr(a) + R"(,"BETA"])")),
              "a workspace named \"BETA\" already exists");
    EXPECT_EQ(error_of(call("library:workspaceRename", R"(["nope","beta"])")),
              "a workspace named \"beta\" already exists");
    EXPECT_EQ(error_of(call("library:workspaceRename", R"(["nope","Gamma"])")),
              "unknown workspace nope");
    EXPECT_EQ(error_of(call("library:workspaceRename", "[" + jstr(a) + ",false]")),
              "name is invalid");
    EXPECT_EQ(
        text_of(data_of(call("library:workspaceRename", "[" + jstr(a) + R"(,"alpha"])")), "name"),
        "alpha");

    EXPECT_EQ(error_of(call("library:workspaceDelete")), "unknown workspace null");
    EXPECT_EQ(error_of(dispatch_as_agent("library:workspaceDelete", "[" + jstr(a) + "]")),
              "an agent token cannot call library:workspaceDelete");
    const Value removed = data_of(call("library:workspaceDelete", "[" + jstr(a) + "]"));
    EXPECT_EQ(text_of(removed, "name"), "alpha");
    ASSERT_EQ(saved().as_array().size(), 1u);
    EXPECT_EQ(text_of(saved().as_array()[0], "id"), b);
}

// A workspace id that is not a text is read as the renderer's String() of it, which names no
// workspace (the library's own tests hold every channel to it), after the channel's earlier
// checks: the name and the folders are judged before the id, and nothing is written.
TEST_F(WorkspaceChannels, IdsThatAreNotTextsNameNoWorkspace) {
    create("Alpha");
    const ino_t before = doc_inode();
    EXPECT_EQ(error_of(call("library:workspaceDelete", "[7]")), "unknown workspace 7");
    EXPECT_EQ(error_of(call("library:workspaceRename", R"([null,"ALPHA"])")),
              R"(a workspace named "ALPHA" already exists)");
    EXPECT_EQ(error_of(call("library:workspaceUpdate", R"([null,{"folderIds":["f"]}])")),
              "unknown folder f");
    EXPECT_EQ(doc_inode(), before);
}

TEST_F(WorkspaceChannels, TheLibraryHoldsAtMostFiftyWorkspaces) {
    std::string first;
    for (int i = 0; i < 50; ++i) {
        const std::string id = create("View " + std::to_string(i));
        ASSERT_FALSE(id.empty()) << i;
        if (i == 0) first = id;
    }
    EXPECT_EQ(error_of(call("library:workspaceCreate", R"(["View 50",{}])")),
              "the Library holds at most 50 workspaces");
    EXPECT_EQ(saved().as_array().size(), 50u);
    data_of(call("library:workspaceDelete", "[" + jstr(first) + "]"));
    EXPECT_FALSE(create("View 50").empty());
    EXPECT_EQ(text_of(saved().as_array()[49], "name"), "View 50");
}

TEST_F(WorkspaceChannels, ARemovedFolderLeavesEveryViewAtTheNextListing) {
    const std::string keep = folder("Keep");
    const std::string lost = folder("Lost");
    const std::string both = R"({"folderIds":[)" + jstr(keep) + "," + jstr(lost) + "]}";
    create("One", both);
    create("Two", both);
    auto removed = rt.sync([&] { return library->remove_folder(lost); });
    ASSERT_TRUE(removed) << removed.error().display();

    const Value before = doc_json();
    // A refused edit saves nothing, not even the pruning.
    EXPECT_EQ(error_of(call("library:workspaceCreate", R"(["one",{}])")),
              "a workspace named \"one\" already exists");
    EXPECT_EQ(doc_json(), before);

    const Value listed = data_of(call("library:workspaces"));
    for (const auto& w : listed.as_array())
        EXPECT_EQ(w.as_object().at("folderIds"), json("[" + jstr(keep) + "]"));
    EXPECT_EQ(saved(), listed);
}

} // namespace

} // namespace library_workspaces_test
