// Registration with the maker's other applications: which launches register, the program's own
// manifest document and icon, and the setup or the warning that the protocol's answers lead to.
#include "quarn_desktop_lib/vexlo_manifest.hpp"

#include "quarn_core/host/seams.hpp"

#include "quarn_core_test/support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vexlo_manifest_test {

namespace {

using namespace quarn_desktop_lib::vexlo_manifest;
using quarn_core::test::LogCapture;
using registration::Launch;
using registration::skip_reason;

TEST(VexloRegistration, SkipReasons) {
    struct Case {
        Launch launch;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {{"1.0.0", true, false, true}, std::nullopt}, // forced wins over everything
        {{"2.0.0-dev.3", false, true, true}, std::nullopt},
        {{"1.0.0", true, true, false}, "--profile-dir launch"},
        {{"1.0.0", true, false, false}, "--profile-dir launch"},
        {{"1.0.0", false, false, false}, "non-release build"},
        {{"2.0.0-dev.3", false, true, false}, "dev/loop version"},
        {{"2.0.0-DEV", false, true, false}, "dev/loop version"},
        {{"1.4.0-test", false, true, false}, "dev/loop version"},
        {{"1.4.0-loop.2+abc", false, true, false}, "dev/loop version"},
        {{"2.0.0-rc.1", false, true, false}, std::nullopt},
        {{"2.0.0-devel.1", false, true, false}, std::nullopt},
        {{"2.0.0+dev", false, true, false}, std::nullopt},
        {{"2.0.0+x-dev", false, true, false}, std::nullopt},
        {{"2.0.0", false, true, false}, std::nullopt},
        {{"2.0.0-", false, true, false}, std::nullopt},
        {{"2.0.0-.dev", false, true, false}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skip_reason(c.launch), c.reason)
            << c.launch.version << " override=" << c.launch.profile_override
            << " release=" << c.launch.release << " forced=" << c.launch.forced;
}

TEST(VexloRegistration, OnlyTheValueOneForces) {
    const char* saved = std::getenv("QUARN_VEXLO_REGISTER");
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* value;
        bool forced;
    };
    for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"", false},
                          Case{"1 ", false}}) {
        ::setenv("QUARN_VEXLO_REGISTER", c.value, 1);
        const auto launch = Launch::of_process("3.1.4");
        EXPECT_EQ(launch.forced, c.forced) << '"' << c.value << '"';
        EXPECT_EQ(launch.version, "3.1.4");
        EXPECT_FALSE(launch.profile_override) << "this test program has no --profile-dir";
        EXPECT_FALSE(launch.release) << "the standard build";
    }
    ::unsetenv("QUARN_VEXLO_REGISTER");
    EXPECT_FALSE(Launch::of_process("3.1.4").forced);
    if (saved) ::setenv("QUARN_VEXLO_REGISTER", keep.c_str(), 1);
}

TEST(VexloManifest, TheDocumentHasItsMembersInOrder) {
    const auto text = quarn_json::to_string(
        quarn_json::Value(document("/opt/Quarn/quarn-desktop", "1.2.3-rc.1")));
    EXPECT_EQ(
        text,
        R"({"schema":"vexlo-plugin/1","id":"com.vexlovexlo.quarn","name":"Quarn",)"
        R"("version":"1.2.3-rc.1","publisher":"Vexlo Vexlo LLC","apiVersion":1,"coreApi":"v1",)"
        R"("icon":{"png":"icon-256.png"},"capabilities":["track-library"],)"
        R"("launch":{"path":"/opt/Quarn/quarn-desktop","singleInstance":true,"readyTimeoutMs":15000},)"
        R"("ipc":{"transport":"http-loopback","basePath":"/v1/vexlo"},)"
        R"("verbs":{"offers":[{"verb":"track.open","v":1}],"accepts":[{"verb":"analysis.result","v":1}]}})");
}

TEST(VexloManifest, TheIconIsA256PixelRgbaPng) {
    const auto bytes = icon();
    ASSERT_GT(bytes.size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), bytes.begin()));
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
               std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
    };
    EXPECT_EQ(be32(16), 256u) << "width";
    EXPECT_EQ(be32(20), 256u) << "height";
    EXPECT_EQ(bytes[24], 8) << "bit depth";
    EXPECT_EQ(bytes[25], 6) << "RGBA";
}

struct TestSetup final : quarn_core::host::vexlo::SiblingSetup {
    std::string manifest;
    IconFiles icons;
    boost::asio::awaitable<
        std::expected<std::unique_ptr<quarn_core::host::vexlo::RunningLink>, std::string>>
    start_link() override {
        co_return std::unexpected(std::string("not started in this test"));
    }
    void sweep(const quarn_core::events::EventBus*) override {}
};

// The protocol's answers as a test sets them; records what it was asked.
class TestProtocol final : public Protocol {
public:
    bool roots = true;
    std::optional<std::string> refusal;
    mutable std::vector<std::string> asked;

    bool user_roots() const override {
        asked.push_back("roots");
        return roots;
    }
    std::expected<std::shared_ptr<quarn_core::host::vexlo::SiblingSetup>, std::string>
    setup(const std::string& manifest_text, IconFiles icons) const override {
        asked.push_back("setup");
        if (refusal) return std::unexpected(*refusal);
        auto s = std::make_shared<TestSetup>();
        s->manifest = manifest_text;
        s->icons = std::move(icons);
        return s;
    }
};

const Launch kForced{"1.0.0", true, false, true};

std::vector<quarn_core::test::LoggedEvent> warnings(const LogCapture& log) {
    return log.at(quarn_core::tracing::Level::Warn);
}

TEST(VexloForUser, ASkippedLaunchSaysWhyAndAsksNothing) {
    LogCapture log;
    TestProtocol protocol;
    ::testing::internal::CaptureStderr();
    auto setup = for_user(&protocol, Launch{"1.0.0", true, false, false},
                          std::unexpected(std::string("never looked at")));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(setup, nullptr);
    EXPECT_EQ(err, "quarn: vexlo: registration skipped (--profile-dir launch; "
                   "QUARN_VEXLO_REGISTER=1 forces it)\n");
    EXPECT_TRUE(protocol.asked.empty());
    EXPECT_TRUE(log.events().empty()) << "nothing is logged";
}

TEST(VexloForUser, ARegisteringLaunchGetsTheCheckedManifestAndTheIcon) {
    TestProtocol protocol;
    auto setup = for_user(&protocol, Launch{"2.0.0", false, true, false},
                          std::string("/usr/lib/quarn/quarn-desktop"));
    ASSERT_NE(setup, nullptr);
    const auto* s = dynamic_cast<const TestSetup*>(setup.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(protocol.asked, (std::vector<std::string>{"roots", "setup"}));
    auto doc = quarn_json::parse(s->manifest);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->at_pointer("/launch/path").as_string(), "/usr/lib/quarn/quarn-desktop");
    EXPECT_EQ(doc->at_pointer("/version").as_string(), "2.0.0");
    ASSERT_EQ(s->icons.size(), 1u);
    EXPECT_EQ(s->icons[0].first, "icon-256.png");
    EXPECT_TRUE(std::equal(s->icons[0].second.begin(), s->icons[0].second.end(), icon().begin(),
                           icon().end()));
}

TEST(VexloForUser, WhatCannotBePreparedIsOneWarningAndNoSetup) {
    struct Case {
        const char* what;
        bool roots;
        std::optional<std::string> refusal;
        std::expected<std::string, std::string> exe;
        bool with_protocol;
        std::string message;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"no per-user root", false, std::nullopt, std::string("/x/quarn-desktop"), true,
         "vexlo off: no per-user Vexlo root", std::nullopt},
        {"no executable path", true, std::nullopt,
         std::unexpected(std::string("No such file or directory")), true, "vexlo off",
         "No such file or directory"},
        {"executable path not UTF-8", true, std::nullopt,
         std::unexpected(std::string("executable path is not UTF-8")), true, "vexlo off",
         "executable path is not UTF-8"},
        {"manifest refused", true, std::string("Refused([\"launch.path must be absolute\"])"),
         std::string("/x/quarn-desktop"), true, "vexlo off",
         "own vexlo manifest refused: Refused([\"launch.path must be absolute\"])"},
        {"protocol not in this build", true, std::nullopt, std::string("/x/quarn-desktop"), false,
         "vexlo off", "the sibling-application protocol is not in this build"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TestProtocol protocol;
        protocol.roots = c.roots;
        protocol.refusal = c.refusal;
        auto setup = for_user(c.with_protocol ? &protocol : nullptr, kForced, c.exe);
        EXPECT_EQ(setup, nullptr) << c.what;
        const auto w = warnings(log);
        ASSERT_EQ(w.size(), 1u) << c.what;
        EXPECT_EQ(w[0].target, "quarn_desktop_lib::vexlo_manifest") << c.what;
        EXPECT_EQ(w[0].message, c.message) << c.what;
        if (c.reason)
            EXPECT_EQ(w[0].fields.at("reason"), *c.reason) << c.what;
        else
            EXPECT_FALSE(w[0].fields.contains("reason")) << c.what;
    }
}

TEST(VexloForUser, ThisProcessIsANonReleaseBuildUnlessForced) {
    ::unsetenv("QUARN_VEXLO_REGISTER");
    TestProtocol protocol;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(for_user(&protocol, "0.1.0"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quarn: vexlo: registration skipped (non-release build; QUARN_VEXLO_REGISTER=1 "
              "forces it)\n");
    ::setenv("QUARN_VEXLO_REGISTER", "1", 1);
    auto setup = for_user(&protocol, "0.1.0");
    ::unsetenv("QUARN_VEXLO_REGISTER");
    ASSERT_NE(setup, nullptr);
    auto doc = quarn_json::parse(dynamic_cast<const TestSetup&>(*setup).manifest);
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::string(doc->at_pointer("/launch/path").as_string()),
              std::filesystem::read_symlink("/proc/self/exe").string());
}

} // namespace

} // namespace vexlo_manifest_test
