#include "quarn_contract/assist_prompts/section_tags.hpp"
#include "quarn_contract/styles/registry_name.hpp"

#include <gtest/gtest.h>

namespace style_names_test {

namespace {

using quarn_contract::styles::style_registry_name;

TEST(StyleRegistryName, SlugOfTheDisplayNameThenKeyPrefix) {
    const std::string a39(39, 'a');
    struct Case {
        std::string display;
        std::string key;
        std::string name;
    } cases[] = {
        {"My Cool Style!", "0123456789abcdef", "my-cool-style-01234567"},
        {"  --Hello__World--  ", "k", "hello-world-k"},
        {"Ärger über Größe", "k", "rger-ber-gr-e-k"},
        {"!!!", "key", "style-key"},
        {"", "key", "style-key"},
        {std::string(41, 'a'), "k", std::string(40, 'a') + "-k"},
        {a39 + " b", "k", a39 + "--k"},
        {"Lo-Fi", "", "lo-fi-"},
        // full lower-casing: the Kelvin sign becomes "k"; capital I with dot becomes "i" and a
        // combining dot, which is dropped as its own character
        {"\xe2\x84\xaa"
         "ELVIN",
         "x", "kelvin-x"},
        {"\xc4\xb0stanbul", "x", "i-stanbul-x"},
        {"Beat 😀 2", "x", "beat-2-x"},
        {"ΣΟΦΙΑ", "x", "style-x"},
        {"bad \xff utf8", "x", "bad-utf8-x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(style_registry_name(c.display, c.key), c.name) << c.display;
}

TEST(StyleRegistryName, KeyPrefixCountsUtf16Units) {
    const std::string emoji5 = "😀😁😂😃😄"; // two units each
    EXPECT_EQ(style_registry_name("s", emoji5), "s-😀😁😂😃");
    EXPECT_EQ(style_registry_name("s", "abc"), "s-abc");
    EXPECT_EQ(style_registry_name("s", "abcdefg😀"), "s-abcdefg");
    EXPECT_EQ(style_registry_name("s", "ABCDEFGHIJ"), "s-ABCDEFGH"); // not lower-cased
}

TEST(SectionTags, WrapEachNameInBrackets) {
    using quarn_contract::assist_prompts::section_tags;
    EXPECT_TRUE(section_tags({}).empty());
    const std::vector<std::string> names{"verse", "pre-chorus", "", "[x]", "verse"};
    EXPECT_EQ(section_tags(names),
              (std::vector<std::string>{"[verse]", "[pre-chorus]", "[]", "[[x]]", "[verse]"}));
}

} // namespace

} // namespace style_names_test
