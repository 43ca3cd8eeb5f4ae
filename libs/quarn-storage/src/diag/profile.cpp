#include "quarn_storage/diag/profile.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/diag.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

namespace quarn_storage::diag::profile {

void sweep_temporaries(const std::filesystem::path& profile_dir) {
    for (const auto name : {kLevelFile, kLastRefFile, kInstallIdFile})
        atomic::sweep_temporaries_once(profile_dir / name);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
    // Only a regular file counts (a folder or a pipe in its place is unreadable). Each holds one
    // word or id: a larger file reads as none.
    constexpr std::size_t kMaxBytes = 4096;
    const auto bytes = read_document(file, kMaxBytes, ReadOptions{.regular_only = true});
    if (!bytes) return std::nullopt;
    return std::string(
        quarn_contract::unicode::trim_white_space(quarn_storage::utf8::lossy(*bytes)));
}

redact::DiagLevel read_level(const std::filesystem::path& profile_dir) {
    const auto text = read_trimmed(profile_dir / kLevelFile);
    if (text == "errors") return redact::DiagLevel::Errors;
    if (text == "verbose") return redact::DiagLevel::Verbose;
    return redact::DiagLevel::Off;
}

std::expected<void, std::string> write_level(const std::filesystem::path& profile_dir,
                                             redact::DiagLevel level) {
    sweep_temporaries(profile_dir);
    auto written = atomic::blocking::write_atomic_blocking(
        profile_dir / kLevelFile, redact::level_name(level), atomic::TmpName::Unique);
    if (!written)
        return std::unexpected("could not save the diagnostics level: " +
                               written.error().message());
    return {};
}

std::optional<std::string> read_last_diag_ref(const std::filesystem::path& profile_dir) {
    auto text = read_trimmed(profile_dir / kLastRefFile);
    if (!text || !is_diag_ref(*text)) return std::nullopt;
    return text;
}

} // namespace quarn_storage::diag::profile
