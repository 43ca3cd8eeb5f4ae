// The active-version pointer and the list of installed versions.
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_storage/document.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_plugins/semver.hpp"

#include "fs_util.hpp"

#include <algorithm>

namespace quarn_plugins::paths {
namespace {

// Insertion sort, stable and safe with the version comparison, which is not a strict weak
// order (NaN and numerically equal identifiers compare as neither smaller).
void sort_by_version(std::vector<std::string>& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        for (std::size_t j = i; j > 0 && semver::compare_semver_js(v[j], v[j - 1]) < 0; --j)
            std::swap(v[j], v[j - 1]);
    }
}

} // namespace

namespace {

namespace document = quarn_storage::document;

// A version name and a line feed; anything far larger is no pointer of ours.
constexpr std::size_t kMaxPointerBytes = 4096;

// The pointer, kept by the profile's one document protocol: read under its cap as a regular
// file, never moved by a read, set aside before a switch replaces one that names no version, and
// replaced durably under a unique temporary (an install and a rollback of a lease-free pack may
// meet here: each stages its own). One that cannot be read, or is over the cap, is never written
// over.
document::Spec pointer_spec(const std::filesystem::path& path) {
    auto spec = document::Spec::of(path, kMaxPointerBytes, "active version pointer",
                                   "quarn_plugins::paths");
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The pack folder is made by the install before the pointer names a version in it.
    spec.create_folders = false;
    return spec;
}

document::Verdict<std::string> judge_pointer(std::string_view bytes) {
    if (!quarn_json::utf8::is_valid(bytes)) return document::Unparsable{"not UTF-8"};
    const std::string_view text = quarn_contract::unicode::trim_white_space(bytes);
    if (text.empty() || text.ends_with(kStagingSuffix))
        return document::Unparsable{"names no version"};
    return std::string(text);
}

} // namespace

std::optional<std::string> PluginPaths::read_pointer(std::string_view id) const {
    auto path = pointer_path(id);
    if (!path) return std::nullopt;
    document::File file(pointer_spec(*path));
    return file.open<std::string>(judge_pointer).doc;
}

Result<void> PluginPaths::write_pointer(std::string_view id, std::string_view version) const {
    auto path = pointer_path(id);
    if (!path) return std::unexpected(path.error());
    // Synced with its folder: after a power cut the pointer names what it named before or the
    // version it was switched to, never a file the device lost.
    document::File file(pointer_spec(*path));
    (void)file.open<std::string>(judge_pointer);
    auto written = file.write(std::string(version) + "\n");
    if (!written) {
        const auto& e = written.error();
        if (e.kind == document::WriteError::Kind::Io) return error::io_failure(e.error);
        if (e.found.error) return error::io_failure(e.found.error);
        return error::io_failure(std::make_error_code(std::errc::file_too_large));
    }
    changed();
    return {};
}

void PluginPaths::set_on_change(std::function<void()> callback) {
    on_change_ =
        callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
}

void PluginPaths::changed() const {
    if (on_change_) (*on_change_)();
}

Result<std::vector<std::string>> PluginPaths::installed_versions(std::string_view id) const {
    auto dir = plugin_dir(id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    const auto st = std::filesystem::status(*dir, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) return std::vector<std::string>{};
    auto entries = detail::list_dir(*dir);
    if (!entries) return error::io_failure(entries.error());
    std::vector<std::string> versions;
    for (auto& e : *entries) {
        if (!e.is_dir || !quarn_json::utf8::is_valid(e.name) || !is_safe_segment(e.name) ||
            e.name.ends_with(kStagingSuffix))
            continue;
        versions.push_back(std::move(e.name));
    }
    std::sort(versions.begin(), versions.end());
    sort_by_version(versions);
    return versions;
}

} // namespace quarn_plugins::paths
