#pragma once
// Exact sameness of the document's records: every member equal, numbers bit for bit (so -0 and
// 0, or two NaNs of different payloads, differ), free-form JSON member by member in order and of
// the same kind. The store uses it to find the records a change touched: an untouched record is
// identical to its saved copy, and whatever is not identical is written anew or put back.
// Not installed.
#include "quarn_library/folders.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/track_record.hpp"

#include <bit>
#include <cstdint>

namespace quarn_library::store::internal {

inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

bool identical(const json::Json& a, const json::Json& b);
bool identical(const json::JsonMap& a, const json::JsonMap& b);
bool identical(const TrackRecord& a, const TrackRecord& b);
bool identical(const folders::FolderRecord& a, const folders::FolderRecord& b);
bool identical(const prompts::PromptRecord& a, const prompts::PromptRecord& b);

template <class T> bool identical(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
    return true;
}

} // namespace quarn_library::store::internal
