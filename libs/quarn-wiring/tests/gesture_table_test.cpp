// The gesture channel table held against the other lists of the same channels: its stored order
// (the order the desktop hands the shell), and the renderer's native channel lists and channel
// map, read from the renderer's sources so that a channel added to or dropped from either side
// fails here.
#include "quarn_core/wiring/gesture/channels.hpp"

#include "quarn_test/support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::wiring::gesture::gesture_table_test {
namespace {

std::vector<std::string> table_names() {
    return {channels::kChannels.begin(), channels::kChannels.end()};
}

// The quoted names of `export const <name>: readonly string[] = Object.freeze([...]);` in the
// renderer's channels.ts; a failure when the list is not there in that form.
std::vector<std::string> renderer_list(const std::string& source, std::string_view name) {
    const std::string head = "export const " + std::string(name) + ":";
    const auto at = source.find(head);
    if (at == std::string::npos) {
        ADD_FAILURE() << name << " is not in the renderer's channels.ts";
        return {};
    }
    const auto open = source.find("Object.freeze([", at);
    const auto close = source.find("]);", open);
    if (open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << name << " is not a frozen list of names";
        return {};
    }
    std::vector<std::string> names;
    for (auto q = source.find('\'', open); q != std::string::npos && q < close;
         q = source.find('\'', q + 1)) {
        const auto end = source.find('\'', q + 1);
        names.push_back(source.substr(q + 1, end - q - 1));
        q = end;
    }
    return names;
}

TEST(GestureTable, HoldsTheGestureChannelsInTheirStoredOrder) {
    // Written out rather than read from the table: this order is what the shell is handed.
    const std::vector<std::string> stored{"storage:choose-location",
                                          "storage:restart-to-apply",
                                          "update:install",
                                          "adapters:import-from-dialog",
                                          "adapters:run-compatibility-proof",
                                          "adapters:reveal",
                                          "adapters:reveal-compatibility-proof",
                                          "library:reveal",
                                          "stems:reveal",
                                          "library:dragOut",
                                          "stems:drag-out",
                                          "stems:export",
                                          "processors:export-benchmark",
                                          "feedback:open",
                                          "training:scanFolder",
                                          "track:attachment-reveal",
                                          "track:export",
                                          "track:export-reveal",
                                          "track:import",
                                          "personas:export",
                                          "personas:import",
                                          "media:sample-pack",
                                          "media:sample-pack-reveal",
                                          "agent:set-policy",
                                          "approvals:confirm",
                                          "agent:set-connections"};
    EXPECT_EQ(table_names(), stored);
}

// The renderer sends a channel through the shell when one of its three native lists names it;
// those lists, without the shell's own "window:" commands, must name exactly the table's
// channels, each once (their order is the renderer's own).
TEST(GestureTable, RendererNativeListsNameExactlyTheTable) {
    const std::string source = quarn_test::read_file(QUARN_RENDERER_NATIVE_CHANNELS);
    std::vector<std::string> gestures;
    for (const auto* list :
         {"NATIVE_ONLY_CHANNELS", "NATIVE_OPTIONAL_CHANNELS", "NATIVE_HOST_CHANNELS"})
        for (auto& name : renderer_list(source, list))
            if (!name.starts_with("window:")) gestures.push_back(std::move(name));
    std::sort(gestures.begin(), gestures.end());
    EXPECT_EQ(std::adjacent_find(gestures.begin(), gestures.end()), gestures.end())
        << "a channel is named twice in the renderer's native lists";
    auto table = table_names();
    std::sort(table.begin(), table.end());
    EXPECT_EQ(gestures, table);
}

// The channel map lists every channel the page calls: each gesture channel among them, and none
// among the commands the shell answers itself.
TEST(GestureTable, RendererChannelMapCallsEveryGestureChannel) {
    auto parsed = quarn_json::parse(quarn_test::read_file(QUARN_RENDERER_CHANNELS));
    ASSERT_TRUE(parsed);
    const auto& map = parsed->as_object();
    std::set<std::string> called;
    for (const auto& c : map.at("channels").as_array())
        called.insert(std::string(c.as_string()));
    std::set<std::string> shell;
    for (const auto& c : map.at("shell").as_array())
        shell.insert(std::string(c.as_string()));
    for (const auto& name : table_names()) {
        EXPECT_TRUE(called.contains(name)) << name << " is missing from the renderer's channel map";
        EXPECT_FALSE(shell.contains(name)) << name << " is listed as a shell command";
    }
}

} // namespace
} // namespace quarn_core::wiring::gesture::gesture_table_test
