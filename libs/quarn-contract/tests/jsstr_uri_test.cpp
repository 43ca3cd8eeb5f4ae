// encodeURIComponent of UTF-8 texts.
#include "quarn_contract/jsstr/uri.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace jsstr_uri_test {

namespace {

using namespace std::literals;
namespace js = quarn_contract::jsstr;

struct UriCase {
    std::string_view text;
    std::string_view encoded;
};
const UriCase kUriCases[] = {
#include "golden/encode_uri_component.inc"
};

TEST(EncodeUriComponent, MatchesEngineOnGoldenTable) {
    for (const UriCase& c : kUriCases)
        EXPECT_EQ(js::encode_uri_component(c.text), c.encoded);
}

TEST(EncodeUriComponent, DocumentedEdgeCases) {
    EXPECT_EQ(js::encode_uri_component("a b/c?d=\xC3\xA9"), "a%20b%2Fc%3Fd%3D%C3%A9");
    EXPECT_EQ(js::encode_uri_component("-_.!~*'()"), "-_.!~*'()");
    EXPECT_EQ(js::encode_uri_component(""), "");
    EXPECT_EQ(js::encode_uri_component("job/1"), "job%2F1");
    // Malformed bytes are escaped one by one rather than refused.
    EXPECT_EQ(js::encode_uri_component("\xFF\x80"), "%FF%80");
}

} // namespace

} // namespace jsstr_uri_test
