#include "quarn_engine_v2/base_ops.hpp"
#include "quarn_engine_v2/capabilities.hpp"
#include "quarn_engine_v2/request.hpp"

#include <sys/stat.h>

namespace quarn_engine_v2::base_ops {

using quarn_engine_api::v2::EngineDescriptorV2;
using quarn_engine_api::v2::EngineOperationIdV2;

bool is_base_op(EngineOperationIdV2 id) {
    return id == EngineOperationIdV2::MusicComplete || id == EngineOperationIdV2::MusicAddLayer ||
           id == EngineOperationIdV2::MusicExtractLayer;
}

std::optional<std::string> admit_base_op(EngineOperationIdV2 id) {
    if (!is_base_op(id)) return std::nullopt;
    return std::string(quarn_engine_api::v2::display(id)) +
           " is not supported yet: Quarn cannot run base-model operations";
}

namespace {

// Ordinary name segments joined by "/": no leading "/", no "." first, no "..", no backslash.
bool usable_relative(std::string_view file) {
    if (file.empty() || file.find('\\') != std::string_view::npos || file.front() == '/')
        return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find('/', start);
        if (end == std::string_view::npos) end = file.size();
        const auto segment = file.substr(start, end - start);
        if (segment == "..") return false;
        if (segment == "." && first) return false;
        if (!segment.empty()) first = false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::optional<BaseModelDecl> base_model_decl(const quarn_sdk::manifest::PluginManifest& manifest) {
    auto it = manifest.extra.find("baseModel");
    if (it == manifest.extra.end()) return std::nullopt;
    const auto& v = it->value();
    BaseModelDecl decl;
    if (v.is_object()) {
        const auto& o = v.get_object();
        auto p = o.find("profileId");
        auto f = o.find("file");
        if (p == o.end() || f == o.end() || !p->value().is_string() || !f->value().is_string())
            return std::nullopt;
        decl = {std::string(p->value().get_string()), std::string(f->value().get_string())};
    } else if (v.is_array() && v.get_array().size() == 2 && v.get_array()[0].is_string() &&
               v.get_array()[1].is_string()) {
        decl = {std::string(v.get_array()[0].get_string()),
                std::string(v.get_array()[1].get_string())};
    } else {
        return std::nullopt;
    }
    if (!usable_relative(decl.file)) return std::nullopt;
    return decl;
}

bool base_model_present(const EngineDescriptorV2& descriptor,
                        const std::optional<BaseModelDecl>& decl,
                        const std::filesystem::path& version_dir) {
    if (!decl) return false;
    bool profile = false;
    for (const auto& p : descriptor.profiles)
        profile = profile || p.id == decl->profile_id;
    if (!profile) return false;
    struct stat st {};
    const auto path = version_dir / decl->file;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

EngineDescriptorV2 advertise_base_ops(const EngineDescriptorV2& descriptor,
                                      const quarn_sdk::manifest::PluginManifest& manifest,
                                      const std::filesystem::path& version_dir) {
    EngineDescriptorV2 copy = descriptor;
    if (base_model_present(descriptor, base_model_decl(manifest), version_dir)) return copy;
    std::erase_if(copy.operations, [](const auto& op) { return is_base_op(op.id); });
    return copy;
}

} // namespace quarn_engine_v2::base_ops

namespace quarn_engine_v2::capabilities {

using quarn_contract::engine_info::EngineCapabilities;
using quarn_contract::engine_info::EngineLyricsMode;

std::expected<EngineCapabilities, std::string>
v2_capabilities(const quarn_engine_api::v2::EngineDescriptorV2& descriptor) {
    auto op = request::operation_of(descriptor);
    if (!op) return std::unexpected(op.error());
    const auto& o = **op;
    EngineCapabilities c;
    c.protocol = 2;
    c.operation = "music.generate";
    c.lyrics = !o.lyrics ? EngineLyricsMode::None
               : o.lyrics->dialect == quarn_engine_api::v2::EngineLyricsDialectV2::Plain
                   ? EngineLyricsMode::Plain
                   : EngineLyricsMode::AceStructured;
    c.auto_lyrics = false;
    c.styles = o.adapters && o.adapters->max_active > 0;
    c.seed = o.seed == quarn_engine_api::v2::EngineSeedModeV2::Uint32;
    c.common_controls = o.common_controls;
    c.advanced_controls = o.advanced_controls;
    c.duration = o.duration ? quarn_contract::engine_info::DurationRange{o.duration->min_sec,
                                                                         o.duration->max_sec}
                            : quarn_contract::engine_info::DurationRange{1, 3600};
    c.native_tuning = false;
    for (const auto& out : o.outputs)
        c.outputs.push_back(out.role);
    return c;
}

} // namespace quarn_engine_v2::capabilities
