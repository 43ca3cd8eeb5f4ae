#pragma once
// The signed descriptor of a second-generation engine pack: the descriptor file the installed
// pack carries, checked, with the SHA-256 digest of its bytes that identifies it in every
// recipe. Read once per pack version and kept.
#include "quarn_engine_api/v2.hpp"
#include "quarn_sdk/manifest.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quarn_engine_v2::descriptor {

inline constexpr std::size_t kDescriptorMaxBytes = 131072;

struct SignedDescriptorV2 {
    quarn_engine_api::v2::EngineDescriptorV2 descriptor;
    std::string digest; // 64 lower-case hex characters over the file's raw bytes
};

class DescriptorError {
public:
    explicit DescriptorError(std::string text) : text_(std::move(text)) {}
    const std::string& display() const noexcept { return text_; }
    bool operator==(const DescriptorError&) const = default;

private:
    std::string text_;
};

template <class T> using Result = std::expected<T, DescriptorError>;

// Size cap, lossy UTF-8, JSON, then the descriptor check (only its first message is kept).
Result<SignedDescriptorV2> parse_signed_descriptor(std::span<const std::byte> bytes);

class SignedDescriptorCache {
public:
    // The pack's signed descriptor, from the cache under "<id>@<version>" or read from the file
    // the manifest's engine section names inside the version folder (opened beneath it, never
    // through a link). Failures are not kept, so the next read tries again.
    Result<std::shared_ptr<const SignedDescriptorV2>>
    read(std::string_view plugin_id, std::string_view version,
         const quarn_sdk::manifest::PluginManifest& manifest,
         const std::filesystem::path& version_dir);

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const SignedDescriptorV2>, std::less<>> entries_;
};

} // namespace quarn_engine_v2::descriptor
