#pragma once
// The install identifier: a random identifier made once per profile, kept in a small text file
// (the identifier and a line feed) and cached in memory for the store's life.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_trust::install_id {

struct InstallIdError {
    enum class Step : std::uint8_t { Read, Write };
    Step step = Step::Write;
    std::filesystem::path path;
    std::error_code error;

    // "could not write the install id to <path>: <error>", or for a file that exists but could
    // not be read "could not read the install id from <path>: <error>".
    std::string display() const;
};

// Trimmed with the renderer's white-space rules: 1 to 64 bytes of ASCII letters, digits, "-",
// "." and "_".
bool is_acceptable_id(std::string_view trimmed);

class InstallIdStore {
public:
    explicit InstallIdStore(std::filesystem::path file);

    // The cached identifier; else the file's, when acceptable; else a new UUID v4 written to
    // the file atomically and synced (its folder is not created), a file that held no
    // identifier, or one larger than any identifier file, set aside first under its unique
    // ".corrupt" name. A file that exists but cannot be read is an error, never a reason to
    // replace it. Holds the store's lock throughout, so concurrent first calls make at most one
    // identifier; a failed call caches nothing.
    std::expected<std::string, InstallIdError> install_id();

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<std::string> cached_;
};

} // namespace quarn_trust::install_id
