#include "quarn_storage/diag/profile.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/diag.hpp"
#include "quarn_storage/utf8.hpp"

namespace quarn_storage::diag::profile {

void sweep_temporaries(const std::filesystem::path& profile_dir) {
    for (const auto name : {kLevelFile, kLastRefFile, kInstallIdFile})
        atomic::sweep_temporaries_once(profile_dir / name);
}

namespace {

// Each holds one word or id: a larger file is none of ours.
constexpr std::size_t kMaxBytes = 4096;

document::Spec spec_of(const std::filesystem::path& file) {
    const auto name = file.filename().native();
    std::string kind = name == kLevelFile     ? "diagnostics level"
                       : name == kLastRefFile ? "last diagnostics reference"
                                              : "diagnostics install id";
    auto spec = document::Spec::of(file, kMaxBytes, std::move(kind), "quarn_storage::diag");
    // The profile folder is the program's: none is made here.
    spec.create_folders = false;
    return spec;
}

} // namespace

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
    // Only a regular file under the cap counts (a folder or a pipe in its place is unreadable).
    // Any text is one of these files' own: what it holds decides what it reads as.
    document::File doc(spec_of(file));
    auto text = doc.read();
    if (doc.settle(text, document::Accepted{}).state != document::State::Read) return std::nullopt;
    return std::string(
        quarn_contract::unicode::trim_white_space(quarn_storage::utf8::lossy(text.bytes)));
}

document::WriteResult write_file(const std::filesystem::path& file, std::string_view text) {
    document::File doc(spec_of(file));
    (void)doc.settle(doc.read(), document::Accepted{});
    return doc.write(text);
}

redact::DiagLevel read_level(const std::filesystem::path& profile_dir) {
    const auto text = read_trimmed(profile_dir / kLevelFile);
    if (text == "errors") return redact::DiagLevel::Errors;
    if (text == "verbose") return redact::DiagLevel::Verbose;
    return redact::DiagLevel::Off;
}

std::expected<void, std::string> write_level(const std::filesystem::path& profile_dir,
                                             redact::DiagLevel level) {
    auto written = write_file(profile_dir / kLevelFile, redact::level_name(level));
    if (!written) {
        const auto& e = written.error();
        return std::unexpected(
            "could not save the diagnostics level: " +
            (e.kind == document::WriteError::Kind::Io ? e.error.message() : e.display()));
    }
    return {};
}

std::optional<std::string> read_last_diag_ref(const std::filesystem::path& profile_dir) {
    auto text = read_trimmed(profile_dir / kLastRefFile);
    if (!text || !is_diag_ref(*text)) return std::nullopt;
    return text;
}

} // namespace quarn_storage::diag::profile
