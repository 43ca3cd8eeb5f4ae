#include "quarn_library/folders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

namespace folders_test {

namespace {

using namespace quarn_library;

std::vector<folders::FolderRecord> normalized(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return folders::normalize_folders(&*v);
}

std::string summary(const std::vector<folders::FolderRecord>& fs) {
    std::string out;
    for (const auto& f : fs) {
        out += f.id + "(" + f.name + "," + std::to_string(static_cast<int>(f.sort_order));
        if (f.parent_id) out += "," + *f.parent_id;
        out += ") ";
    }
    return out;
}

TEST(FolderCleanup, NotAnArrayGivesNone) {
    EXPECT_TRUE(folders::normalize_folders(nullptr).empty());
    EXPECT_TRUE(normalized("{}").empty());
    EXPECT_TRUE(normalized("5").empty());
}

TEST(FolderCleanup, BadEntriesDropped) {
    const std::string name81(81, 'n');
    const std::string text =
        R"([1,{"id":"a","name":"A","createdAt":1,"sortOrder":0},)"
        R"({"id":" a ","name":"dup","createdAt":1,"sortOrder":1},)"
        R"({"id":"b","name":"B","sortOrder":1},)"
        R"({"id":"c","name":"C","createdAt":1,"sortOrder":1.5},)"
        R"({"id":"d","name":"D","createdAt":1,"sortOrder":-1},)"
        R"({"id":"e","name":"E","createdAt":1,"sortOrder":"1"},)"
        R"({"id":"f","name":")" +
        name81 +
        R"(","createdAt":1,"sortOrder":1},)"
        R"({"id":"  ","name":"G","createdAt":1,"sortOrder":1},)"
        R"({"id":"h","name":"  all tracks ","createdAt":1,"sortOrder":2,"parentId":"  a "}])";
    EXPECT_EQ(summary(normalized(text)), "a(A,0) h(all tracks,1,a) ");
}

TEST(FolderCleanup, ParentLoopsAndMissingParents) {
    EXPECT_EQ(summary(normalized(
                  R"([{"id":"A","name":"a","createdAt":1,"sortOrder":0,"parentId":"B"},)"
                  R"({"id":"B","name":"b","createdAt":1,"sortOrder":1,"parentId":"A"},)"
                  R"({"id":"C","name":"c","createdAt":1,"sortOrder":2,"parentId":"C"},)"
                  R"({"id":"D","name":"d","createdAt":1,"sortOrder":3,"parentId":"zz"}])")),
              "A(a,0) B(b,1,A) C(c,2) D(d,3) ");
}

TEST(FolderCleanup, SortOrdersCompactedInDisplayOrder) {
    EXPECT_EQ(summary(normalized(R"([{"id":"x","name":"Zeta","createdAt":1,"sortOrder":10},)"
                                 R"({"id":"y","name":"alpha","createdAt":5,"sortOrder":10},)"
                                 R"({"id":"z","name":"Alpha","createdAt":2,"sortOrder":30},)"
                                 R"({"id":"w","name":"ALPHA","createdAt":1,"sortOrder":10}])")),
              "w(ALPHA,0) y(alpha,1) x(Zeta,2) z(Alpha,3) ");
}

TEST(FolderOrder, NamesCompareLowerCasedByCodePoint) {
    folders::FolderRecord a{"a", "\xc3\x89t\xc3\xa9", 1, 0, {}}; // Été
    folders::FolderRecord b{"b", "\xc3\xa9t\xc3\xa9", 2, 0, {}}; // été
    folders::FolderRecord c{"c", "zz", 1, 0, {}};
    EXPECT_LT(folders::compare(a, b), 0); // equal names, then createdAt
    EXPECT_GT(folders::compare(a, c), 0); // é sorts after z by code point
    auto sorted = folders::sort_folders({c, b, a});
    EXPECT_EQ(summary(sorted), "c(zz,0) a(\xc3\x89t\xc3\xa9,0) b(\xc3\xa9t\xc3\xa9,0) ");
}

// The parent repair as a plain walk, folder by folder in list order on the list as repaired so
// far: the reference the linear repair is held against.
void naive_repair(std::vector<folders::FolderRecord>& list) {
    auto find = [&](const std::string& id) -> folders::FolderRecord* {
        for (auto& f : list)
            if (f.id == id) return &f;
        return nullptr;
    };
    for (auto& f : list) {
        if (!f.parent_id) continue;
        if (*f.parent_id == f.id || !find(*f.parent_id)) {
            f.parent_id.reset();
            continue;
        }
        std::set<std::string> seen{f.id};
        const folders::FolderRecord* at = find(*f.parent_id);
        while (at) {
            if (seen.contains(at->id)) {
                f.parent_id.reset();
                break;
            }
            seen.insert(at->id);
            if (!at->parent_id) break;
            at = find(*at->parent_id);
        }
    }
}

// A "folders" array of n folders named f<i> (sort order i) whose parents are given by index.
std::string folders_json(const std::vector<int>& parents) {
    std::string text = "[";
    for (std::size_t i = 0; i < parents.size(); ++i) {
        if (i) text += ",";
        text += R"({"id":"f)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) +
                R"(","createdAt":1,"sortOrder":)" + std::to_string(i);
        if (parents[i] >= 0) text += R"(,"parentId":"f)" + std::to_string(parents[i]) + "\"";
        text += "}";
    }
    return text + "]";
}

std::map<std::string, std::optional<std::string>>
parents_of(const std::vector<folders::FolderRecord>& list) {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& f : list)
        out[f.id] = f.parent_id;
    return out;
}

TEST(FolderCleanup, ParentRepairAgreesWithTheWalkOnRandomGraphs) {
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + static_cast<int>(rng() % 12);
        std::vector<int> parents(static_cast<std::size_t>(n));
        for (auto& p : parents) {
            const int pick = static_cast<int>(rng() % static_cast<unsigned>(n + 3));
            p = pick < n ? pick : (pick == n ? -1 : n + 5); // a folder, none, or a missing id
        }
        const std::string text = folders_json(parents);
        std::vector<folders::FolderRecord> expected;
        for (int i = 0; i < n; ++i) {
            folders::FolderRecord f{"f" + std::to_string(i), "n" + std::to_string(i), 1,
                                    static_cast<double>(i), std::nullopt};
            if (parents[static_cast<std::size_t>(i)] >= 0)
                f.parent_id = "f" + std::to_string(parents[static_cast<std::size_t>(i)]);
            expected.push_back(f);
        }
        naive_repair(expected);
        EXPECT_EQ(parents_of(normalized(text)), parents_of(expected)) << text;
    }
}

TEST(FolderCleanup, FolderBeforeALoopItRunsIntoLosesItsParent) {
    // X -> A -> B -> A: X is visited while the loop still stands; A then breaks it.
    EXPECT_EQ(
        summary(normalized(R"([{"id":"X","name":"x","createdAt":1,"sortOrder":0,"parentId":"A"},)"
                           R"({"id":"A","name":"a","createdAt":1,"sortOrder":1,"parentId":"B"},)"
                           R"({"id":"B","name":"b","createdAt":1,"sortOrder":2,"parentId":"A"}])")),
        "X(x,0) A(a,1) B(b,2,A) ");
}

TEST(FolderCleanup, DeepChainsAndLongLoopsAreRepairedInLinearTime) {
    constexpr int kDepth = 20000;
    const auto started = std::chrono::steady_clock::now();

    // A chain listed deepest first: every parent is kept.
    std::vector<int> chain(kDepth);
    for (int i = 0; i < kDepth; ++i)
        chain[static_cast<std::size_t>(i)] = i + 1 < kDepth ? i + 1 : -1;
    auto kept = normalized(folders_json(chain));
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(kDepth));
    std::size_t with_parent = 0;
    for (const auto& f : kept)
        with_parent += f.parent_id.has_value();
    EXPECT_EQ(with_parent, static_cast<std::size_t>(kDepth - 1));

    // The same chain closed into one loop: only the first folder in list order loses its parent.
    chain.back() = 0;
    auto looped = parents_of(normalized(folders_json(chain)));
    EXPECT_FALSE(looped["f0"].has_value());
    EXPECT_EQ(looped["f1"], std::optional<std::string>("f2"));
    EXPECT_EQ(looped["f19999"], std::optional<std::string>("f0"));

    // A long tail into a small loop, listed from the tail's end: every tail folder is visited
    // while the loop stands, so each loses its parent, as the walk decides.
    std::vector<int> tail(kDepth);
    for (int i = 0; i < kDepth - 2; ++i)
        tail[static_cast<std::size_t>(i)] = i + 1;
    tail[kDepth - 2] = kDepth - 1;
    tail[kDepth - 1] = kDepth - 2;
    auto tailed = normalized(folders_json(tail));
    std::size_t kept_parents = 0;
    for (const auto& f : tailed)
        kept_parents += f.parent_id.has_value();
    EXPECT_EQ(kept_parents, 1u); // the loop's later folder keeps its parent

    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10));
}

// ---- Name rules and operations ---------------------------------------------------------------

std::string message(const error::LibraryError& e) {
    return e.display();
}

TEST(FolderNames, BasicAndReservedRules) {
    EXPECT_EQ(message(folders::folder_name(" \t ").error()), "folder name is required");
    EXPECT_EQ(*folders::folder_name("  Drums  "), "Drums");
    const std::string units80(80, 'a');
    EXPECT_EQ(*folders::folder_name(units80), units80);
    EXPECT_EQ(message(folders::folder_name(units80 + "a").error()),
              "folder name must be 80 characters or fewer");
    // A character beyond the Basic Multilingual Plane counts two units.
    std::string astral;
    for (int i = 0; i < 40; ++i)
        astral += "\U0001F3B5";
    EXPECT_TRUE(folders::folder_name(astral));
    EXPECT_FALSE(folders::folder_name(astral + "a"));

    EXPECT_EQ(message(folders::user_folder_name("  all TRACKS  ").error()),
              "\"all TRACKS\" is reserved by the Library");
    EXPECT_EQ(message(folders::user_folder_name("No Folder").error()),
              "\"No Folder\" is reserved by the Library");
    EXPECT_EQ(*folders::user_folder_name("All  Tracks"), "All  Tracks");
    // The basic rule's errors win.
    EXPECT_EQ(message(folders::user_folder_name("   ").error()), "folder name is required");
}

TEST(FolderNames, StoredNamesAreReadAsTheyAreWhateverTheyHold) {
    // A name kept by an earlier version with a direction override or a control in it: reading
    // keeps the folder and its name, so no track loses its folder; only a new name is cleaned.
    const auto kept = normalized(R"([{"id":"a","name":"\u202eMix","createdAt":1,"sortOrder":0},
        {"id":"b","name":"\u0000\u0007","createdAt":1,"sortOrder":1}])");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].name, "\xE2\x80\xAE"
                            "Mix");
    EXPECT_EQ(kept[1].name, std::string("\0\a", 2));
    EXPECT_EQ(*folders::user_folder_name("\xE2\x80\xAE"
                                         "Mix"),
              "Mix");
}

TEST(FolderOperations, CreateRenameUniqueness) {
    std::vector<folders::FolderRecord> list;
    auto a = folders::insert_folder(list, " drums ", "id-a", 5);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "drums");
    EXPECT_EQ(a->sort_order, 0);
    EXPECT_EQ(a->created_at, 5);
    EXPECT_FALSE(a->parent_id);
    auto b = folders::insert_folder(list, "Keys", "id-b", 6);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sort_order, 1);

    auto clash = folders::insert_folder(list, "Drums", "id-c", 7);
    ASSERT_FALSE(clash);
    EXPECT_EQ(message(clash.error()), "a folder named \"Drums\" already exists");
    EXPECT_EQ(list.size(), 2u);

    auto unknown = folders::update_folder_name(list, "nope", "x");
    EXPECT_EQ(message(unknown.error()), "unknown folder nope");
    auto to_keys = folders::update_folder_name(list, "id-a", "KEYS");
    EXPECT_EQ(message(to_keys.error()), "a folder named \"KEYS\" already exists");
    auto recase = folders::update_folder_name(list, "id-a", "Drums");
    ASSERT_TRUE(recase);
    EXPECT_TRUE(recase->changed);
    EXPECT_EQ(list[0].name, "Drums");
    auto same = folders::update_folder_name(list, "id-a", "  Drums ");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    // The unknown id is reported before a bad name.
    EXPECT_EQ(message(folders::update_folder_name(list, "nope", " ").error()),
              "unknown folder nope");
}

TEST(FolderOperations, CreateAtTheLargestSortOrderRenumbersFirst) {
    std::vector<folders::FolderRecord> list{{"x", "b", 1, 9007199254740991.0, {}},
                                            {"y", "a", 1, 3, {}}};
    auto made = folders::insert_folder(list, "c", "z", 2);
    ASSERT_TRUE(made);
    EXPECT_EQ(list[0].sort_order, 1);
    EXPECT_EQ(list[1].sort_order, 0);
    EXPECT_EQ(made->sort_order, 2);
}

store::TrackRecord track_in(std::string id, std::optional<std::string> folder) {
    store::TrackRecord t;
    t.id = std::move(id);
    t.updated_at = quarn_json::Finite(1.0);
    t.folder_id = std::move(folder);
    return t;
}

TEST(FolderOperations, DeleteMovesChildrenUpAndEmptiesItsTracks) {
    std::vector<folders::FolderRecord> list{{"top", "Top", 1, 0, {}},
                                            {"mid", "Mid", 1, 1, "top"},
                                            {"a", "A", 1, 2, "mid"},
                                            {"b", "B", 1, 3, "mid"}};
    std::vector<store::TrackRecord> tracks{track_in("t1", "mid"), track_in("t2", "top"),
                                           track_in("t3", std::nullopt)};
    auto removed = folders::delete_folder(list, tracks, "mid", 99);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "mid");
    EXPECT_EQ(summary(list), "top(Top,0) a(A,2,top) b(B,3,top) ");
    EXPECT_FALSE(tracks[0].folder_id);
    EXPECT_EQ(tracks[0].updated_at.value(), 99);
    EXPECT_EQ(tracks[1].updated_at.value(), 1);
    EXPECT_EQ(tracks[2].updated_at.value(), 1);

    ASSERT_TRUE(folders::delete_folder(list, tracks, "top", 100));
    EXPECT_EQ(summary(list), "a(A,2) b(B,3) ");
    EXPECT_EQ(message(folders::delete_folder(list, tracks, "top", 1).error()),
              "unknown folder top");
}

TEST(FolderOperations, AssignTrackFolder) {
    std::vector<folders::FolderRecord> list{{"f", "F", 1, 0, {}}};
    auto t = track_in("t", std::nullopt);
    EXPECT_EQ(message(folders::assign_track_folder(list, t, "zz", 5).error()), "unknown folder zz");
    EXPECT_EQ(*folders::assign_track_folder(list, t, std::nullopt, 5), false);
    EXPECT_EQ(*folders::assign_track_folder(list, t, "", 5), false);
    EXPECT_EQ(t.updated_at.value(), 1);
    EXPECT_EQ(*folders::assign_track_folder(list, t, "f", 5), true);
    EXPECT_EQ(t.folder_id, std::optional<std::string>("f"));
    EXPECT_EQ(t.updated_at.value(), 5);
    EXPECT_EQ(*folders::assign_track_folder(list, t, "f", 6), false);
    EXPECT_EQ(*folders::assign_track_folder(list, t, "", 7), true);
    EXPECT_FALSE(t.folder_id);
    EXPECT_EQ(t.updated_at.value(), 7);
}

} // namespace

} // namespace folders_test
