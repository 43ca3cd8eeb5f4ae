// Workspaces: the model rules and the store of "workspaces.json" through the facade.
#include "support.hpp"

#include "quarn_library/identity.hpp"

namespace workspaces_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using workspaces::model::WorkspaceRecord;
using workspaces::model::WorkspacesDoc;
using workspaces::model::WorkspaceSpec;
using WorkspaceStore = workspaces::store::WorkspaceStore;

std::string names(const std::vector<WorkspaceRecord>& list) {
    std::string out;
    for (const auto& w : list)
        out += w.name + ";";
    return out;
}

std::string record_json(const std::string& id, const std::string& name,
                        const std::string& view = "") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","createdAt":1,"updatedAt":2)" + view +
           "}";
}

TEST(WorkspaceRules, NameRule) {
    using workspaces::model::workspace_name;
    EXPECT_EQ(workspace_name(" ").error().display(), "workspace name is required");
    EXPECT_EQ(workspace_name(std::string(81, 'w')).error().display(),
              "workspace name must be 80 characters or fewer");
    EXPECT_EQ(workspace_name(" all ").error().display(), "\"all\" is reserved by the Library");
    EXPECT_EQ(workspace_name("ALL").error().display(), "\"ALL\" is reserved by the Library");
    EXPECT_EQ(*workspace_name("All Takes"), "All Takes");
    EXPECT_EQ(*workspace_name("\xc3\xa0ll"), "\xc3\xa0ll"); // only ASCII letter case folds here
}

TEST(WorkspaceRules, ViewCheckAndJson) {
    WorkspaceSpec spec;
    spec.folder_ids = {"A", "", "A", "B"};
    auto checked = spec.checked();
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->folder_ids, (std::vector<std::string>{"A", "B"}));
    spec.filter.bpm_min = -1;
    EXPECT_EQ(spec.checked().error().display(),
              "invalid filter: BPM bounds must be finite and >= 0");

    EXPECT_EQ(workspaces::model::known_folders(*checked, {"A"}).error().display(),
              "unknown folder B");
    EXPECT_TRUE(workspaces::model::known_folders(WorkspaceSpec{}, {}));

    // A record without the view's keys reads with the defaults and is written with all three.
    auto parsed = WorkspaceStore::parse(R"({"version":1,"workspaces":[)" +
                                        record_json("w1", " Mine ") + "]}");
    ASSERT_TRUE(std::holds_alternative<WorkspacesDoc>(parsed));
    const auto& doc = std::get<WorkspacesDoc>(parsed);
    ASSERT_EQ(doc.workspaces.size(), 1u);
    EXPECT_EQ(doc.workspaces[0].name, "Mine");
    EXPECT_EQ(doc.workspaces[0].spec, WorkspaceSpec{});
    const std::string text = WorkspaceStore::serialize(doc);
    EXPECT_NE(text.find("\"updatedAt\": 2,\n      \"filter\": {\n        \"like\": null,"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"scope\": \"live\"\n      },\n      \"folderIds\": [],\n      "
                        "\"unfiled\": false\n    }"),
              std::string::npos)
        << text;
}

TEST(WorkspaceRules, LoadTimeCleanUp) {
    std::string records;
    for (int i = 0; i < 60; ++i)
        records += (i ? "," : "") + record_json("id" + std::to_string(i), "W" + std::to_string(i));
    auto many = WorkspaceStore::parse(R"({"version":1,"workspaces":[)" + records + "]}");
    ASSERT_TRUE(std::holds_alternative<WorkspacesDoc>(many));
    EXPECT_EQ(std::get<WorkspacesDoc>(many).workspaces.size(), 50u);

    const std::string text = R"({"version":1,"workspaces":[)" + record_json("a", "All") + "," +
                             record_json("b", "Bad", R"(,"filter":{"bpmMin":5,"bpmMax":1})") + "," +
                             record_json("", "No id") + "," +
                             record_json("c", "Keep", R"(,"folderIds":["f","","f"])") + "," +
                             record_json("c", "Same id") + "," + record_json("d", "KEEP") + "," +
                             record_json("e", "Other", R"(,"unfiled":true,"x":1)") + "]}";
    auto parsed = WorkspaceStore::parse(text);
    ASSERT_TRUE(std::holds_alternative<WorkspacesDoc>(parsed));
    const auto& doc = std::get<WorkspacesDoc>(parsed);
    EXPECT_EQ(names(doc.workspaces), "Keep;Other;");
    EXPECT_EQ(doc.workspaces[0].spec.folder_ids, (std::vector<std::string>{"f"}));
    EXPECT_TRUE(doc.workspaces[1].spec.unfiled);
}

struct WorkspaceFixture : TracksFixture {
    fs::path file = root / "workspaces.json";
    std::string folder_a, folder_b;
    WorkspaceFixture() {
        folder_a = run_awaitable(library->create_folder("A"))->id;
        folder_b = run_awaitable(library->create_folder("B"))->id;
    }
    WorkspaceSpec view(std::vector<std::string> folders, bool unfiled = false) {
        WorkspaceSpec s;
        s.folder_ids = std::move(folders);
        s.unfiled = unfiled;
        return s;
    }
    std::vector<WorkspaceRecord> listed() {
        auto r = run_awaitable(library->list_workspaces());
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::vector<WorkspaceRecord>{};
    }
};

TEST(Workspaces, CreateRenameUpdateDelete) {
    WorkspaceFixture f;
    EXPECT_TRUE(f.listed().empty());
    EXPECT_FALSE(fs::exists(f.file));

    auto made =
        run_awaitable(f.library->create_workspace(" Drums ", f.view({f.folder_a, "", f.folder_a})));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->name, "Drums");
    EXPECT_TRUE(identity::is_track_id(made->id));
    EXPECT_EQ(made->spec.folder_ids, (std::vector<std::string>{f.folder_a}));
    EXPECT_EQ(made->created_at, f.clock_ms);
    EXPECT_TRUE(fs::exists(f.file));

    EXPECT_EQ(run_awaitable(f.library->create_workspace(" all ", {})).error().display(),
              "\"all\" is reserved by the Library");
    EXPECT_EQ(run_awaitable(f.library->create_workspace("drums", f.view({"zz"}))).error().display(),
              "a workspace named \"drums\" already exists");
    EXPECT_EQ(run_awaitable(f.library->create_workspace("Other", f.view({f.folder_a, "zz"})))
                  .error()
                  .display(),
              "unknown folder zz");

    f.clock_ms += 5;
    const std::string saved = read_file(f.file);
    auto unchanged = run_awaitable(f.library->update_workspace(made->id, f.view({f.folder_a})));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->updated_at, made->updated_at);
    EXPECT_EQ(read_file(f.file), saved);
    auto unfiled = run_awaitable(f.library->update_workspace(made->id, f.view({f.folder_a}, true)));
    ASSERT_TRUE(unfiled);
    EXPECT_TRUE(unfiled->spec.unfiled);
    EXPECT_EQ(unfiled->updated_at, f.clock_ms);
    // A missing folder is reported before a missing workspace.
    EXPECT_EQ(run_awaitable(f.library->update_workspace("nope", f.view({"zz"}))).error().display(),
              "unknown folder zz");
    EXPECT_EQ(run_awaitable(f.library->update_workspace("nope", {})).error().display(),
              "unknown workspace nope");
    WorkspaceSpec bad;
    bad.filter.bpm_min = 9;
    bad.filter.bpm_max = 1;
    EXPECT_EQ(run_awaitable(f.library->update_workspace(made->id, bad)).error().display(),
              "invalid filter: bpmMin is above bpmMax");

    auto renamed = run_awaitable(f.library->rename_workspace(made->id, "DRUMS"));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "DRUMS");
    auto deleted = run_awaitable(f.library->delete_workspace(made->id));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->name, "DRUMS");
    EXPECT_EQ(run_awaitable(f.library->delete_workspace(made->id)).error().display(),
              "unknown workspace " + made->id);
    EXPECT_TRUE(f.listed().empty());
}

TEST(Workspaces, FiftyAtMostAndTheOrderOfChecks) {
    WorkspaceFixture f;
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(run_awaitable(f.library->create_workspace("W" + std::to_string(i), {})));
    EXPECT_EQ(run_awaitable(f.library->create_workspace("W7", {})).error().display(),
              "a workspace named \"W7\" already exists");
    EXPECT_EQ(run_awaitable(f.library->create_workspace("New", f.view({"zz"}))).error().display(),
              "unknown folder zz");
    EXPECT_EQ(run_awaitable(f.library->create_workspace("New", {})).error().display(),
              "the Library holds at most 50 workspaces");
}

TEST(Workspaces, DeletedFoldersArePrunedAndSavedByTheNextOperation) {
    WorkspaceFixture f;
    auto w = run_awaitable(f.library->create_workspace("View", f.view({f.folder_a, f.folder_b})));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_awaitable(f.library->remove_folder(f.folder_a)));
    f.clock_ms += 20;
    auto listed = f.listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].spec.folder_ids, (std::vector<std::string>{f.folder_b}));
    EXPECT_EQ(listed[0].updated_at, f.clock_ms);
    EXPECT_EQ(read_file(f.file).find(f.folder_a), std::string::npos);

    f.reopen();
    EXPECT_EQ(f.listed()[0].spec.folder_ids, (std::vector<std::string>{f.folder_b}));
}

TEST(Workspaces, DamagedAndNewerDocuments) {
    {
        WorkspaceFixture f;
        write_file(f.file, R"({"version":2,"workspaces":[]})");
        EXPECT_TRUE(f.listed().empty());
        EXPECT_EQ(run_awaitable(f.library->create_workspace("X", {})).error().display(),
                  "workspaces document was written by a newer version of Quarn (version 2); "
                  "update Quarn to change your workspaces");
        EXPECT_EQ(read_file(f.file), R"({"version":2,"workspaces":[]})");
    }
    {
        WorkspaceFixture f;
        write_file(f.file, "not json");
        EXPECT_TRUE(f.listed().empty());
        EXPECT_EQ(read_file(f.root / "workspaces.json.1700000000000.corrupt"), "not json");
        ASSERT_TRUE(run_awaitable(f.library->create_workspace("X", {})));
        EXPECT_EQ(names(f.listed()), "X;");
    }
}

TEST(Workspaces, ADocumentOverTheCapIsRefusedUnreadAndLeftInPlace) {
    WorkspaceFixture f;
    write_sparse(f.file, workspaces::model::kMaxFileBytes + 1);
    for (int i = 0; i < 2; ++i) {
        auto listed = run_awaitable(f.library->list_workspaces());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), "workspaces document is larger than 16777216 bytes; "
                                            "it is left as it is and not read");
        EXPECT_FALSE(run_awaitable(f.library->create_workspace("X", {})));
    }
    EXPECT_EQ(fs::file_size(f.file), workspaces::model::kMaxFileBytes + 1);
    EXPECT_EQ(names_in(f.root).count("workspaces.json.1700000000000.corrupt"), 0u);
}

} // namespace

} // namespace workspaces_test
