#include "quarn_engine_api_test/support.hpp"

#include <charconv>

namespace quarn_engine_api::testing {

Value edit(Value v, std::string_view pointer, std::optional<std::string_view> text) {
    Value* at = &v;
    while (true) {
        const std::size_t slash = pointer.find('/');
        const std::string_view segment = pointer.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (at->is_array()) {
            std::size_t i = 0;
            std::from_chars(segment.data(), segment.data() + segment.size(), i);
            auto& a = at->as_array();
            if (last) {
                if (text && i == a.size())
                    a.push_back(json(*text));
                else if (text)
                    a.at(i) = json(*text);
                else
                    a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
                return v;
            }
            at = &a.at(i);
        } else {
            auto& o = at->as_object();
            if (last) {
                if (text)
                    o[segment] = json(*text);
                else
                    o.stable_erase(segment);
                return v;
            }
            at = &o.at(segment);
        }
        pointer = pointer.substr(slash + 1);
    }
}

const char* const kOperation = R"({
  "id": "music.generate",
  "inputs": [{"role": "source", "required": false, "formats": ["wav", "flac"],
              "maxDurationSec": 600, "maxRanges": 2}],
  "prompt": {"required": true, "maxBytes": 2048},
  "lyrics": {"dialect": "ace-structured", "maxBytes": 4096},
  "duration": {"minSec": 10, "maxSec": 240},
  "outputs": [{"role": "mix", "maxCount": 1}, {"role": "preview", "maxCount": 2}],
  "commonControls": ["bpm", "keyscale"],
  "advancedControls": [
    {"id": "steps", "label": "Steps", "kind": "integer", "min": 1, "max": 8, "default": 4,
     "step": 1},
    {"id": "guidance", "label": "Guidance", "help": "How closely to follow the prompt",
     "kind": "number", "min": 0, "max": 0.5, "default": 0.25},
    {"id": "mode", "label": "Mode", "kind": "enum", "values": ["low", "high"], "default": "low"},
    {"id": "loud", "label": "Loud", "kind": "boolean", "default": false}],
  "profileIds": ["studio"],
  "adapters": {"families": ["ace-lora"], "maxActive": 2},
  "seed": "uint32",
  "cancellation": true
})";

std::string descriptor_text() {
    return std::string(R"({
  "protocolVersion": 2,
  "engineFamily": "ace-step",
  "models": [{"id": "base", "revision": "r1"}, {"id": "turbo", "revision": "r2"}],
  "profiles": [{"id": "studio", "label": "Studio", "modelId": "base"},
               {"id": "draft", "label": "Draft", "modelId": "turbo"}],
  "phases": ["lm", "synth"],
  "operations": [)") +
           kOperation + R"(,
    {"id": "music.cover",
     "inputs": [{"role": "source", "required": true, "formats": ["wav"], "maxDurationSec": 600,
                 "maxRanges": 0}],
     "prompt": null, "lyrics": null, "duration": null,
     "outputs": [{"role": "mix", "maxCount": 1}],
     "commonControls": [], "advancedControls": [], "profileIds": ["studio", "draft"],
     "adapters": null, "seed": "none", "cancellation": false}]
})";
}

const char* const kRecipe = R"({
  "protocolVersion": 2,
  "operation": "music.generate",
  "providerId": "vx.quarn.engine.ace",
  "pluginVersion": "1.0.0",
  "descriptorHash": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "profileId": "studio",
  "prompt": "warm synth pop",
  "lyrics": "[verse]\nla la",
  "inputs": [{"role": "source", "artifactId": "track-1", "range": {"startSec": 0, "endSec": 30}}],
  "targetDurationSec": 120,
  "regions": [{"startSec": 10, "endSec": 20}],
  "common": {"bpm": 120, "keyscale": "C major"},
  "advanced": {"steps": 4, "mode": "high", "loud": true},
  "adapters": [{"libraryId": "style-1", "scale": 0.8}],
  "seed": 42
})";

} // namespace quarn_engine_api::testing
