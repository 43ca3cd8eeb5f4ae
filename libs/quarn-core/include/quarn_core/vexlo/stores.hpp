#pragma once
// The sibling protocol's stores as the Core provides them: its token store over the Core's secret
// store, and its atomic writer over the Core's atomic file replacement.
#include "quarn_core/ports.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_core::vexlo::stores {

// Names and values pass through unchanged; errors are the secret store's display text.
class SecretTokens {
public:
    explicit SecretTokens(std::shared_ptr<const ports::SecretStore> store)
        : store_(std::move(store)) {}
    std::expected<std::optional<std::string>, std::string> get(std::string_view name) const;
    std::expected<void, std::string> set(std::string_view name, std::string_view value) const;
    std::expected<void, std::string> remove(std::string_view name) const;

private:
    std::shared_ptr<const ports::SecretStore> store_;
};

// Blocking atomic replacement: mode 0600, "<target>.tmp", synced before the rename, the
// temporary removed when a step fails. The pairing document is written through it.
class StorageAtomic {
public:
    std::expected<void, std::error_code> write(const std::filesystem::path& path,
                                               std::string_view bytes) const;
};

} // namespace quarn_core::vexlo::stores
