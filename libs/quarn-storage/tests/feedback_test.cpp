#include "quarn_storage/feedback.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace feedback_test {

namespace {

using namespace quarn_storage::feedback;
using quarn_storage::endpoints::BuildKind;

const std::string kSite(builtin_feedback_site());
// The site's host, for building variants of its address.
const std::string kHost = kSite.substr(std::string("https://").size());

TEST(FeedbackSite, BuiltInSiteIsAnHttpsOrigin) {
    EXPECT_TRUE(kSite.starts_with("https://"));
    EXPECT_EQ(kHost.find_first_of("/?#@"), std::string::npos);
    EXPECT_FALSE(kHost.empty());
    EXPECT_TRUE(is_allowed_feedback_url(kSite + "/feedback"));
}

TEST(FeedbackKinds, ParseIsExact) {
    EXPECT_EQ(parse_kind("bug").value(), FeedbackKind::Bug);
    EXPECT_EQ(parse_kind("feature").value(), FeedbackKind::Feature);
    EXPECT_EQ(parse_kind("question").value(), FeedbackKind::Question);
    for (const char* bad : {"Bug", "", "bugs", " bug", "QUESTION"}) {
        auto r = parse_kind(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "unknown feedback kind");
    }
    EXPECT_EQ(kind_name(FeedbackKind::Feature), "feature");
}

TEST(FeedbackOsLabel, FromPlatformNameAndVersion) {
    struct Case {
        const char* name;
        const char* version;
        const char* label;
    } cases[] = {
        {"darwin", "23.1.0", "macos"},
        {"linux", "6.1.0", "linux"},
        {"win32", "10.0.22631", "windows-11"},
        {"win32", "10.0.22000", "windows-11"},
        {"win32", "10.0.21999", "windows-10"},
        {"win32", "10.0.19045", "windows-10"},
        {"win32", "10.0", "windows-10"},
        {"win32", "", "windows-10"},
        {"win32", "10.0.abc", "windows-10"},
        {"win32", "10.0.22631.2861", "windows-11"},
        {"win32", "10.0. 22631 ", "windows-11"}, // the renderer's Number() trims
        {"win32", "10.0.0x5DC0", "windows-11"},  // and reads hexadecimal
        {"win32", "10.0.", "windows-10"},        // Number("") is 0
        {"freebsd", "14.0", "other"},
        {"Linux", "6.1", "other"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_name(os_label(c.name, c.version)), c.label) << c.name << " " << c.version;
}

TEST(FeedbackText, CollapseWhitespaceUsesUnicodeWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a \t b\n", "a b"},
        {"a\xc2\xa0\xe2\x80\x83"
         "b",
         "a b"}, // no-break space, em space
        {"a\xc2\x85"
         "b",
         "a b"}, // next line is white space
        {"a\xef\xbb\xbf"
         "b",
         "a\xef\xbb\xbf"
         "b"}, // the byte order mark is not
        {"a\xe3\x80\x80\xe2\x80\xa8"
         "b",
         "a b"}, // ideographic space, line separator
        {"", ""},
        {" \t\n ", ""},
        {"caf\xc3\xa9  au   lait", "caf\xc3\xa9 au lait"},
        {"bad\xff  byte", "bad\xff byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

TEST(FeedbackText, SystemLine) {
    SystemLineInput linux_box{
        "linux", "6.1.0", "x86_64", "Intel(R)  Core(TM)  i7", 16384, "NVIDIA GeForce RTX 4070"};
    struct Case {
        SystemLineInput input;
        std::string line;
    } cases[] = {
        {linux_box,
         "Linux 6.1.0; x86_64; Intel(R) Core(TM) i7; 16 GB RAM; GPU: NVIDIA GeForce RTX 4070"},
        {{"darwin", "23.1.0", "arm64", "Apple M2", 8192, "Apple M2"},
         "Mac preview; macOS 23.1.0; arm64; Apple M2; 8 GB RAM; GPU: Apple M2"},
        {{"win32", "", "x64", std::nullopt, 8000, ""},
         "Windows; x64; 8 GB RAM; GPU: none detected"},
        {{"freebsd", "14", "amd64", " \t ", 1536, ""},
         "freebsd 14; amd64; 2 GB RAM; GPU: none detected"},
        {{"linux", "6.1", "x86_64", "Intel\xc2\xae Core\xe2\x84\xa2 i9", 511, "Intel\tUHD\n770"},
         "Linux 6.1; x86_64; Intel Core i9; 0 GB RAM; GPU: IntelUHD770"},
        {{"linux", "6.1", "x86_64", "\"Quoted\" {cpu}", std::nan(""), "caf\xc3\xa9"},
         "Linux 6.1; x86_64; Quoted cpu; 0 GB RAM; GPU: caf"},
        {{"linux", "6.1", "", std::nullopt, -4096, ""},
         "Linux 6.1; ; 0 GB RAM; GPU: none detected"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(system_line(c.input), c.line);

    // cut to 200 characters, then trimmed
    SystemLineInput long_gpu = linux_box;
    long_gpu.cpu_model.reset();
    const std::string head = "Linux 6.1.0; x86_64; 16 GB RAM; GPU: ";
    long_gpu.gpu_summary = std::string(200 - head.size() - 1, 'g') + " tail";
    const std::string line = system_line(long_gpu);
    EXPECT_EQ(line, head + std::string(200 - head.size() - 1, 'g'));
    EXPECT_LE(line.size(), 200u);
}

std::string expected_url(const std::string& query) {
    return kSite + "/feedback?" + query;
}

TEST(FeedbackUrl, BuildsTheQueryInOrderAndLeavesOutBadValues) {
    FeedbackContext official{"1.4.0", std::nullopt, std::nullopt, BuildKind::Official,
                             FeedbackOs::Linux};
    EXPECT_EQ(feedback_url(FeedbackKind::Bug, official).value(),
              expected_url("type=bug&version=1.4.0&build=official&os=linux"));

    const std::string sys =
        "Linux 6.1.0; x86_64; Intel(R) Core(TM) i7; 16 GB RAM; GPU: NVIDIA GeForce RTX 4070";
    FeedbackContext full{"2.0.0-beta+exp.1", "diag-0123abcd", sys, BuildKind::Unofficial,
                         FeedbackOs::Windows11};
    EXPECT_EQ(
        feedback_url(FeedbackKind::Question, full).value(),
        expected_url("type=question&version=2.0.0-beta%2Bexp.1&build=source&os=windows-11"
                     "&diag=diag-0123abcd&sys=Linux+6.1.0%3B+x86_64%3B+Intel%28R%29+Core%28TM%29"
                     "+i7%3B+16+GB+RAM%3B+GPU%3A+NVIDIA+GeForce+RTX+4070"));

    struct Case {
        std::string version;
        std::optional<std::string> diag;
        std::optional<std::string> sys;
        std::string query_tail; // after type, before nothing
    } cases[] = {
        {"", std::nullopt, std::nullopt, "build=source&os=other"},
        {std::string(41, '1'), std::nullopt, std::nullopt, "build=source&os=other"},
        {std::string(40, '1'), std::nullopt, std::nullopt,
         "version=" + std::string(40, '1') + "&build=source&os=other"},
        {".1", std::nullopt, std::nullopt, "build=source&os=other"},
        {"1 0", std::nullopt, std::nullopt, "build=source&os=other"},
        {"1.0\n", std::nullopt, std::nullopt, "build=source&os=other"},
        {"1", "diag-" + std::string(16, 'f'), std::nullopt,
         "version=1&build=source&os=other&diag=diag-" + std::string(16, 'f')},
        {"1", "diag-" + std::string(17, 'f'), std::nullopt, "version=1&build=source&os=other"},
        {"1", "diag-ABCDEF", std::nullopt, "version=1&build=source&os=other"},
        {"1", "diag-12345", std::nullopt, "version=1&build=source&os=other"},
        {"1", "diag-abcdef\n", std::nullopt, "version=1&build=source&os=other"},
        {"1", std::nullopt, "(starts with a parenthesis", "version=1&build=source&os=other"},
        {"1", std::nullopt, "a/b ~c @d,e",
         "version=1&build=source&os=other&sys=a%2Fb+%7Ec+%40d%2Ce"},
        {"1", std::nullopt, "tab\there", "version=1&build=source&os=other"},
        {"1", std::nullopt, std::string(201, 'a'), "version=1&build=source&os=other"},
    };
    for (const auto& c : cases) {
        FeedbackContext context{c.version, c.diag, c.sys, BuildKind::Unofficial, FeedbackOs::Other};
        EXPECT_EQ(feedback_url(FeedbackKind::Feature, context).value(),
                  expected_url("type=feature&" + c.query_tail))
            << c.version;
    }
}

TEST(FeedbackUrl, BaseAddressesOffTheSiteAreRefused) {
    const FeedbackContext context{"1.0.0", std::nullopt, std::nullopt, BuildKind::Official,
                                  FeedbackOs::Macos};
    const std::string query = "type=bug&version=1.0.0&build=official&os=macos";
    struct Case {
        std::string base;
        std::optional<FeedbackError::Kind> error; // none: the site's address
    } cases[] = {
        {kSite, std::nullopt},
        {kSite + "/", std::nullopt},
        {kSite + "/some/path?old=1#frag", std::nullopt},
        {"HTTPS://" + kHost + ":443", std::nullopt},
        {"not a url", FeedbackError::Kind::InvalidUrl},
        {"", FeedbackError::Kind::InvalidUrl},
        {"https://", FeedbackError::Kind::InvalidUrl},
        {"mailto:x", FeedbackError::Kind::InvalidUrl},
        {"https://other.example", FeedbackError::Kind::NotOfficialSite},
        {"http://" + kHost, FeedbackError::Kind::NotOfficialSite},
        {"https://" + kHost + ":8443", FeedbackError::Kind::NotOfficialSite},
        {"https://user@" + kHost, FeedbackError::Kind::NotOfficialSite},
        {"https://" + kHost + ".evil.example", FeedbackError::Kind::NotOfficialSite},
    };
    for (const auto& c : cases) {
        auto r = feedback_url(FeedbackKind::Bug, context, c.base);
        if (!c.error) {
            ASSERT_OK(r) << c.base;
            EXPECT_EQ(*r, expected_url(query)) << c.base;
        } else {
            ASSERT_FALSE(r) << c.base << " gave " << *r;
            EXPECT_EQ(r.error().kind, *c.error) << c.base;
        }
    }
    EXPECT_EQ(FeedbackError{FeedbackError::Kind::NotOfficialSite}.display(),
              "feedback URL is not on the official site");
    EXPECT_EQ(FeedbackError{FeedbackError::Kind::InvalidUrl}.display(), "Invalid URL");
}

TEST(FeedbackUrl, SiteCheck) {
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {kSite + "/feedback", true},
        {kSite + "/feedback?type=bug&anything=goes", true},
        {kSite + "/feedback#", true},
        {kSite + "/feedback?q#", true},
        {"https://" + kHost + ":443/feedback", true},
        {"HTTPS://" + kHost + "/feedback", true},
        {"https://:@" + kHost + "/feedback", true},
        {kSite + "/a/../feedback", true},
        {kSite + "/%2e%2E/feedback", true},
        {kSite + "/./feedback", true},
        {"http://" + kHost + "/feedback", false},
        {kSite + "/feedback/", false},
        {kSite + "/feedback/.", false},
        {kSite + "/feedback#top", false},
        {kSite + "/FEEDBACK", false},
        {kSite + "/%66eedback", false},
        {kSite + "/feedback/extra", false},
        {kSite, false},
        {"https://user@" + kHost + "/feedback", false},
        {"https://:secret@" + kHost + "/feedback", false},
        {"https://" + kHost + ":8443/feedback", false},
        {"https://" + kHost + ":99999/feedback", false},
        {"https://" + kHost + ".evil.example/feedback", false},
        {"https://evil.example/" + kHost + "/feedback", false},
        {"/feedback", false},
        {"", false},
        {"https://" + kHost + "\\feedback", false},
        {" " + kSite + "/feedback", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_feedback_url(c.url), c.allowed) << c.url;
}

} // namespace

} // namespace feedback_test
