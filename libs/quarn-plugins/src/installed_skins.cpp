#include "quarn_plugins/installed_skins.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/host_compatibility.hpp"
#include "quarn_plugins/install.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_sdk/validate.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <re2/re2.h>

namespace quarn_plugins::installed_skins {
namespace {

using quarn_contract::contract::InstalledSkin;
constexpr std::string_view kTarget = "quarn_plugins::installed_skins";

quarn_json::Value text(std::string_view s) {
    return quarn_json::Value(quarn_json::String(s));
}

const RE2& import_pattern() {
    // "(?i)@import[^;]*;": RE2's negated class also matches line breaks.
    static const RE2 pattern("(?i)@import[^;]*;");
    return pattern;
}

const quarn_sdk::manifest::PluginAsset*
descriptor_asset(const quarn_sdk::manifest::PluginManifest& m) {
    for (const auto& a : m.assets) {
        if (a.path == "skin.json") return &a;
    }
    for (const auto& a : m.assets) {
        if (a.path.ends_with(".json")) return &a;
    }
    return nullptr;
}

} // namespace

std::optional<std::string> read_within(const std::filesystem::path& dir, std::string_view rel) {
    auto normal = install::confined_relative(rel);
    if (!normal || normal->empty()) return std::nullopt;
    auto root = quarn_storage::confine::open_root(dir);
    if (!root) return std::nullopt;
    auto fd = quarn_storage::confine::open_beneath(root->get(), *normal, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    // A skin's descriptor or style sheet (of which at most kMaxCssUtf16 units are kept).
    constexpr std::size_t kMaxSkinFileBytes = 4 << 20;
    auto out = quarn_storage::read_document_fd(fd->get(), kMaxSkinFileBytes);
    if (!out || !quarn_json::utf8::is_valid(*out)) return std::nullopt;
    return std::move(*out);
}

std::string sanitize_extras_css(std::string_view css) {
    std::string out(quarn_contract::jsstr::utf16_prefix(css, kMaxCssUtf16));
    RE2::GlobalReplace(&out, import_pattern(),
                       re2::StringPiece(kImportReplacement.data(), kImportReplacement.size()));
    return out;
}

std::vector<InstalledSkin> read_installed_skins(const PluginStore& store) {
    std::vector<InstalledSkin> out;
    auto packs = store.list_installed();
    if (!packs) return out;
    for (const auto& pack : *packs) {
        if (!pack.active_version) continue;
        auto m = store.read_installed_manifest_unchecked(pack.id, *pack.active_version);
        if (!m || !host_compatibility::is_host_compatible(*m, store.host()) ||
            m->kind != quarn_sdk::manifest::PluginKind::Skin)
            continue;
        auto dir = store.paths().version_dir(pack.id, *pack.active_version);
        if (!dir) continue;
        const auto* asset = descriptor_asset(*m);
        if (asset == nullptr) continue;
        auto descriptor_text = read_within(*dir, asset->path);
        if (!descriptor_text) {
            log::emit(log::LogLevel::Warn, kTarget, "skin descriptor unreadable",
                      {{"id", text(pack.id)}});
            continue;
        }
        std::vector<std::string> errors;
        std::optional<quarn_sdk::skin::InstalledSkin> descriptor;
        auto value =
            quarn_json::parse(*descriptor_text, {quarn_json::DuplicateKeys::LastWins, 128});
        if (!value) {
            errors.push_back("descriptor is not valid JSON");
        } else {
            auto parsed =
                quarn_sdk::validate::parse_skin_descriptor_at(*value, pack.id + "/skin.json");
            if (parsed)
                descriptor = std::move(*parsed);
            else
                errors = parsed.error().messages();
        }
        if (!descriptor) {
            quarn_json::Array list;
            for (const auto& e : errors)
                list.emplace_back(quarn_json::String(e));
            log::emit(log::LogLevel::Warn, kTarget, "skin descriptor invalid",
                      {{"id", text(pack.id)}, {"errors", quarn_json::Value(std::move(list))}});
            continue;
        }
        InstalledSkin skin;
        skin.id = m->id;
        skin.name = descriptor->name;
        skin.version = m->version;
        if (descriptor->theme)
            skin.theme = *descriptor->theme == quarn_sdk::skin::SkinTheme::Dark
                             ? quarn_contract::contract::SkinTheme::Dark
                             : quarn_contract::contract::SkinTheme::Light;
        if (descriptor->extends && !descriptor->extends->empty())
            skin.extends = descriptor->extends;
        for (const auto& [name, value_text] : descriptor->tokens)
            skin.tokens.emplace(name, value_text);
        if (descriptor->css && !descriptor->css->empty()) {
            if (auto css = read_within(*dir, *descriptor->css)) {
                skin.css = sanitize_extras_css(*css);
            } else {
                log::emit(log::LogLevel::Warn, kTarget, "skin extras.css unreadable",
                          {{"id", text(pack.id)}, {"css", text(*descriptor->css)}});
            }
        }
        out.push_back(std::move(skin));
    }
    return out;
}

} // namespace quarn_plugins::installed_skins
