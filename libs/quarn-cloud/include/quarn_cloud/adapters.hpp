#pragma once
// The two outside registries' replies turned into the shared model record. Only entries that
// can serve the provider's purpose survive (text output for OpenRouter, image output for
// ImageRouter); every text and list is bounded. The normalisers never fail.
#include "quarn_contract/cloud_providers.hpp"
#include "quarn_json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_cloud::adapters {

namespace cp = quarn_contract::cloud_providers;

inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kMaxListItems = 24;
inline constexpr std::size_t kMaxText = 180;
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

inline constexpr std::string_view kOpenRouterPrivacy =
    "No provider fallback by default; routing choice shown before use";
inline constexpr std::string_view kImageRouterPrivacy =
    "Prompts logged; forwarded to an external image provider";

// The fixed privacy label of a provider's models.
std::string_view privacy_label(cp::CloudProviderId provider);

std::vector<cp::ModelSummaryV1> normalize_models(cp::CloudProviderId provider,
                                                 const quarn_json::Value& reply);
std::optional<cp::ModelSummaryV1> open_router(const quarn_json::Value& entry);
std::optional<cp::ModelSummaryV1> image_router(const quarn_json::Value& entry);

// A whole JSON number from 0 to 2^53 - 1 (negative zero reads 0).
std::optional<std::uint64_t> count(const quarn_json::Value* value);
// A finite JSON number not below zero; numeric strings are not numbers here.
std::optional<double> number(const quarn_json::Value* value);
// The strings of at most 180 UTF-16 code units of an array, in order, at most 24.
std::vector<std::string> strings(const quarn_json::Value* value);
bool includes(const std::vector<std::string>& list, std::string_view text);

} // namespace quarn_cloud::adapters
