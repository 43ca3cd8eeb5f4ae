#pragma once
// The trash: trashing only stamps a track's `trashedAt` (restoring clears it); emptying the trash
// deletes every trashed track for good, behind a confirmation token computed from the trash's
// contents so that a confirmation given for other contents is refused.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn_library::trash {

using quarn_json::field;

inline constexpr std::string_view kTokenPrefix = "trash-v1:";
inline constexpr std::string_view kStaleToken =
    "empty trash refused: confirm token is missing or stale";

struct EmptyTrashConfirm {
    std::uint64_t count = 0;
    std::string token;

    static constexpr std::string_view json_name = "EmptyTrashConfirm";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("count", &EmptyTrashConfirm::count),
                                  field("token", &EmptyTrashConfirm::token)};
    }
};

struct EmptyTrashOutcome {
    std::uint32_t removed = 0;
    std::uint32_t failed = 0;

    friend bool operator==(const EmptyTrashOutcome&, const EmptyTrashOutcome&) = default;
    static constexpr std::string_view json_name = "EmptyTrashOutcome";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("removed", &EmptyTrashOutcome::removed),
                                  field("failed", &EmptyTrashOutcome::failed)};
    }
};

// "trash-v1:" and the SHA-256 (lowercase hexadecimal) of the identifiers joined by line feeds.
std::string empty_trash_token(std::span<const std::string> ids);

} // namespace quarn_library::trash
