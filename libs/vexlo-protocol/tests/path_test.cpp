#include "vexlo_protocol/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace path_test {

namespace {

using vexlo_protocol::path::is_safe_rel_path;

TEST(VexloSafeRelPath, StaysInsideItsFolderOnEverySystem) {
    struct Case {
        std::string text;
        bool safe;
    } cases[] = {
        {"a", true},       {"bin/engine", true},
        {"a/./b", true},   {"./a", true},
        {"a//b", true},   // empty pieces are skipped
        {"a/", true},     // so is the one after a trailing slash
        {"...a/b", true}, // dots elsewhere in a piece are fine
        {"a b/c", true},  // so are inner blanks
        {".hidden", true}, {"", false},
        {"/a", false},     {"a/../b", false},
        {"..", false},     {"a/..", false},
        {"C:/a", false},   {"a:b", false},
        {"a\\b", false},   {std::string("a\0b", 3), false},
        {"a./b", false}, // a piece ending in a dot
        {"a /b", false}, // or in a blank
        {"a/b.", false},   {"a/...", false},
        {"a/ ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_rel_path(c.text), c.safe) << '"' << c.text << '"';
}

} // namespace

} // namespace path_test

namespace path_test {
namespace {

TEST(VexloSafeSegment, NamesOneFolderOrFile) {
    struct Case {
        std::string text;
        bool safe;
    } cases[] = {
        {"a", true},
        {"A1", true},
        {"com.example+beta_1-x", true},
        {"", false},
        {".hidden", false},
        {"-x", false},
        {"a..b", false},
        {"a b", false},
        {"a/b", false},
        {"\xC3\xA9", false},
        {std::string(129, 'a'), false},
        {std::string(128, 'a'), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vexlo_protocol::path::is_safe_segment(c.text), c.safe) << c.text;
}

} // namespace
} // namespace path_test
