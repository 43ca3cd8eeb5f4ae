#include "quarn_library/folders.hpp"

#include <gtest/gtest.h>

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

} // namespace
