#include "quarn_engine_ace/source_synth.hpp"

#include "quarn_json/number.hpp"

namespace quarn_engine_ace::source_synth {

using error::EngineError;
using quarn_engine_api::v2::EngineOperationIdV2;

std::expected<quarn_json::Object, EngineError>
source_synth_request(const quarn_engine_api::v2_jobs::EngineRecipeV2& recipe,
                     const quarn_engine_api::v2::EngineDescriptorV2& descriptor) {
    const std::string op(quarn_json::tag_of(recipe.operation));
    if (!descriptor.operation(recipe.operation))
        return std::unexpected(
            EngineError("unsupported_operation", "this engine does not declare " + op));
    quarn_json::Object out;
    const auto bad = [](const char* m) { return std::unexpected(EngineError("bad_recipe", m)); };
    if (recipe.operation == EngineOperationIdV2::MusicCover) {
        if (recipe.regions && !recipe.regions->empty())
            return bad("a cover takes the whole source, not a region");
        const quarn_json::Finite* strength = nullptr;
        bool loose = false;
        if (recipe.advanced) {
            if (auto it = recipe.advanced->find("strength"); it != recipe.advanced->end())
                strength = std::get_if<quarn_json::Finite>(&it->second.value);
            if (auto it = recipe.advanced->find("loose"); it != recipe.advanced->end())
                if (const bool* b = std::get_if<bool>(&it->second.value)) loose = *b;
        }
        if (!strength) return bad("a cover needs a numeric strength");
        out["task_type"] = loose ? "cover" : "cover-nofsq";
        out["audio_cover_strength"] = quarn_json::json_number(strength->value());
    } else if (recipe.operation == EngineOperationIdV2::MusicExtend ||
               recipe.operation == EngineOperationIdV2::MusicInpaint) {
        if (!recipe.regions || recipe.regions->size() != 1)
            return bad("a repaint needs exactly one region");
        const auto& region = recipe.regions->front();
        out["task_type"] = "repaint";
        out["repainting_start"] = quarn_json::json_number(region.start_sec);
        out["repainting_end"] = quarn_json::json_number(region.end_sec);
    } else {
        return std::unexpected(
            EngineError("unsupported_operation", op + " is not a source operation"));
    }
    if (recipe.prompt) out["caption"] = *recipe.prompt;
    if (recipe.lyrics) out["lyrics"] = *recipe.lyrics;
    if (recipe.seed) out["seed"] = static_cast<std::uint64_t>(*recipe.seed);
    out["output_format"] = "wav32";
    return out;
}

} // namespace quarn_engine_ace::source_synth
