// The queued-target checks as pure functions of the installed engines.
#include "quarn_engine/target.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace target_test {

namespace {

using namespace quarn_engine;
using registry::EngineEntry;
using registry::QueueTarget;

EngineEntry engine(std::string id, std::string version, std::uint8_t protocol) {
    return EngineEntry{std::make_shared<const registry::PluginManifest>(), std::move(id),
                       std::move(version), protocol};
}

TEST(QueuedTarget, EngineForATargetTable) {
    const std::vector<EngineEntry> installed{engine("vx.a", "1.1.0", 2),
                                             engine("vx.b", "2.0.0", 1)};
    struct Case {
        QueueTarget target;
        std::optional<std::string> plugin_id; // the engine found, or none
        std::string error;
    } cases[] = {
        {{"vx.a", "1.1.0", 2, std::string(64, 'a')}, "vx.a", ""},
        {{"vx.b", "2.0.0", 1, std::nullopt}, "vx.b", ""},
        {{"vx.a", "1.0.0", 2, std::nullopt},
         std::nullopt,
         "the engine changed after this take was queued (vx.a 1.0.0 is now 1.1.0) — remove the "
         "take and queue it again"},
        {{"vx.b", "2.0.0", 2, std::nullopt},
         std::nullopt,
         "the engine changed after this take was queued (vx.b 2.0.0 is now 2.0.0) — remove the "
         "take and queue it again"},
        {{"vx.c", "1.0.0", 1, std::nullopt},
         std::nullopt,
         "the engine this take was queued for (vx.c) is no longer installed — remove the take and "
         "queue it again"},
    };
    for (const auto& c : cases) {
        auto r = target::queued_engine(c.target, installed);
        if (c.plugin_id) {
            ASSERT_OK(r);
            EXPECT_EQ(r->plugin_id, *c.plugin_id);
        } else {
            ASSERT_FALSE(r) << c.target.plugin_id;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    EXPECT_FALSE(target::queued_engine({"vx.a", "1.1.0", 2, std::nullopt}, {}));
}

TEST(QueuedTarget, TargetsAndCapabilities) {
    registry::SignedDescriptor signed_descriptor{{}, std::string(64, 'f')};
    const auto v2 = target::target_of(engine("vx.a", "1.1.0", 2), &signed_descriptor);
    EXPECT_EQ(v2, (QueueTarget{"vx.a", "1.1.0", 2, std::string(64, 'f')}));
    EXPECT_TRUE(target::same_capabilities(v2, signed_descriptor));
    EXPECT_EQ(target::target_of(engine("vx.b", "2.0.0", 1), nullptr),
              (QueueTarget{"vx.b", "2.0.0", 1, std::nullopt}));
    EXPECT_FALSE(target::same_capabilities({"vx.a", "1.1.0", 2, std::nullopt}, signed_descriptor));
    EXPECT_FALSE(
        target::same_capabilities({"vx.a", "1.1.0", 2, std::string(64, 'e')}, signed_descriptor));
}

} // namespace

} // namespace target_test
