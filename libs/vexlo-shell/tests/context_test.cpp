#include "vexlo_shell/acl.hpp"
#include "vexlo_shell/context.hpp"
#include "vexlo_shell/nav.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace context_test {

using namespace vexlo_shell;

namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                                      out.data()));
    out.resize(n);
    return out;
}

const std::string kPage = "<!doctype html><p>hi</p>";
const std::string kScript = "console.log(1)";
const auto kPageZ = compress(kPage);
const auto kScriptZ = compress(kScript);
const std::array<context::Asset, 2> kAssets{
    {{"/index.html", kPageZ, kPage.size()}, {"/assets/a.js", kScriptZ, kScript.size()}}};
const std::array<std::string_view, 1> kHashes{"'sha256-AAA='"};
const std::array<std::string_view, 1> kPageOwn{"'sha256-PAGE='"};
const std::array<context::PageHashes, 1> kPageHashes{{{"/other.html", kPageOwn}}};
const std::array<std::string_view, 1> kMain{"main"};
const std::array<std::string_view, 1> kAdopt{"adopt"};
const std::array<context::GrantEntry, 1> kMainEntries{{{"", kMain, {}}}};
const std::array<context::GrantEntry, 3> kAdoptEntries{
    {{"quarn-adopt://localhost/*", kAdopt, {}},
     {"http://quarn-adopt.localhost/*", kAdopt, {}},
     {"", kAdopt, {}}}};
const std::array<context::CommandGrants, 2> kGrants{
    {{"core_gesture", kMainEntries}, {"adopt_begin", kAdoptEntries}}};

context::Context make() {
    context::Context c;
    c.csp = "default-src 'self'; script-src 'self'; style-src 'self'";
    c.assets = kAssets;
    c.script_hashes = kHashes;
    c.page_hashes = kPageHashes;
    c.grants = kGrants;
    return c;
}

} // namespace

TEST(ContextAssets, LookupDecompressesAndFallsBack) {
    const auto c = make();
    EXPECT_EQ(context::asset_bytes(c, "/index.html"), kPage);
    EXPECT_EQ(context::asset_bytes(c, "/assets/a.js"), kScript);
    EXPECT_FALSE(context::asset_bytes(c, "/missing.js"));
    EXPECT_EQ(context::resolve_key(c, "/"), "/index.html");
    EXPECT_EQ(context::resolve_key(c, "/assets/a.js"), "/assets/a.js");
    EXPECT_EQ(context::resolve_key(c, "/nowhere"), "/index.html");
}

TEST(ContextCsp, ScriptHashesAppendedToScriptSrc) {
    const auto c = make();
    EXPECT_EQ(context::csp_for(c, "/index.html"),
              "default-src 'self'; script-src 'self' 'sha256-AAA='; style-src 'self'");
    EXPECT_EQ(
        context::csp_for(c, "/other.html"),
        "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-PAGE='; style-src 'self'");
}

TEST(Acl, GrantsByWindowAndOrigin) {
    const auto c = make();
    struct Case {
        std::string command, window, url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"core_gesture", "main", "wevo://localhost/index.html", true},
        {"core_gesture", "adopt", "wevo://localhost/index.html", false},
        {"core_gesture", "main", "https://example.com/", false},
        {"core_gesture", "main2", "wevo://localhost/index.html", false},
        {"core_gesture", "mai", "wevo://localhost/index.html", false},
        {"adopt_begin", "adopt", "quarn-adopt://localhost/index.html", true},
        {"adopt_begin", "adopt", "http://quarn-adopt.localhost/x", true},
        {"adopt_begin", "adopt", "wevo://localhost/", true},
        {"adopt_begin", "main", "quarn-adopt://localhost/index.html", false},
        {"secret_set", "main", "wevo://localhost/index.html", false},
        {"Core_gesture", "main", "wevo://localhost/index.html", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(acl::allowed(c, k.command, {k.window, "", k.url}), k.allowed)
            << k.command << " " << k.window << " " << k.url;
}

TEST(AclGlob, Patterns) {
    EXPECT_TRUE(acl::glob_match("a*c", "abbbc"));
    EXPECT_TRUE(acl::glob_match("a?c", "abc"));
    EXPECT_FALSE(acl::glob_match("a?c", "ac"));
    EXPECT_TRUE(acl::glob_match("*", ""));
    EXPECT_FALSE(acl::glob_match("main", "main-2"));
}

TEST(Nav, AppPagesAndExternalLinks) {
    for (std::string u :
         {"wevo://localhost/index.html", "wevo://localhost", "WEVO://LOCALHOST/?a#b"})
        EXPECT_TRUE(nav::is_app_url(u)) << u;
    for (std::string u : {"wevo://localhost.evil/", "wevo://localhost:80/", "http://localhost/",
                          "quarn-adopt://localhost/index.html", "about:blank"})
        EXPECT_FALSE(nav::is_app_url(u)) << u;
    for (std::string u : {"https://example.com", "HTTPS://example.com/a?b", "https://u@h/"})
        EXPECT_TRUE(nav::external_allowed(u)) << u;
    for (std::string u : {"http://example.com", "file:///etc/passwd", "https://", "https:///x",
                          "javascript:alert(1)", "https://a b/"})
        EXPECT_FALSE(nav::external_allowed(u)) << u;
}

} // namespace context_test
