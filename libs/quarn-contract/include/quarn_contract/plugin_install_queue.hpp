#pragma once
// The pack install queue as the renderer sees it: the installs waiting or running, and the most
// recent finished ones. Only written, never read back.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::plugin_install_queue {

using quarn_json::field;

enum class PluginInstallPhase { Queued, Installing };
enum class PluginInstallOutcome { Completed, Cancelled, Failed };

} // namespace quarn_contract::plugin_install_queue

template <> struct quarn_json::EnumTags<quarn_contract::plugin_install_queue::PluginInstallPhase> {
    static constexpr std::array<std::string_view, 2> tags{"queued", "installing"};
};

template <>
struct quarn_json::EnumTags<quarn_contract::plugin_install_queue::PluginInstallOutcome> {
    static constexpr std::array<std::string_view, 3> tags{"completed", "cancelled", "failed"};
};

namespace quarn_contract::plugin_install_queue {

struct PluginInstallQueueEntry {
    std::string id;
    std::string version;
    PluginInstallPhase phase = PluginInstallPhase::Queued;
    std::uint32_t position = 0;

    static constexpr std::string_view json_name = "PluginInstallQueueEntry";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &PluginInstallQueueEntry::id),
                                  field("version", &PluginInstallQueueEntry::version),
                                  field("phase", &PluginInstallQueueEntry::phase),
                                  field("position", &PluginInstallQueueEntry::position)};
    }
};

struct PluginInstallHistoryEntry {
    std::string id;
    std::string version;
    PluginInstallOutcome outcome = PluginInstallOutcome::Completed;
    std::int64_t finished_at = 0; // milliseconds since the Unix epoch
    std::optional<std::string> message;

    static constexpr std::string_view json_name = "PluginInstallHistoryEntry";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &PluginInstallHistoryEntry::id),
                                  field("version", &PluginInstallHistoryEntry::version),
                                  field("outcome", &PluginInstallHistoryEntry::outcome),
                                  field("finishedAt", &PluginInstallHistoryEntry::finished_at),
                                  field("message", &PluginInstallHistoryEntry::message)};
    }
};

// The answer to "plugins:install-queue": entries in queue order, history newest first.
struct PluginInstallQueueSnapshot {
    std::vector<PluginInstallQueueEntry> entries;
    std::vector<PluginInstallHistoryEntry> history;

    static constexpr std::string_view json_name = "PluginInstallQueueSnapshot";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("entries", &PluginInstallQueueSnapshot::entries),
                                  field("history", &PluginInstallQueueSnapshot::history)};
    }
};

} // namespace quarn_contract::plugin_install_queue

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::plugin_install_queue::PluginInstallQueueSnapshot);
