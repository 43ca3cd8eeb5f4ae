#include "quarn_media/handoff.hpp"

#include "fixed.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_json/utf8.hpp"

#include <algorithm>

namespace quarn_media::handoff::rpp {

std::string num(double v) {
    std::string text = detail::fixed3(v);
    if (!std::isfinite(v)) return text;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = quarn_json::utf8::decode_at(text, i);
        const std::string_view bytes = text.substr(i, cp.length);
        i += cp.length;
        // A name in the project shows as the user saw it: nothing hidden, nothing reversed.
        const bool hidden = cp.valid && quarn_contract::names::is_hidden(cp.value);
        if (hidden || (cp.valid && cp.value == U'"'))
            out += '\'';
        else
            out.append(bytes);
    }
    out += '"';
    return out;
}

void track(std::string& out, std::string_view name, std::string_view file, int mute,
           double length) {
    const std::string quoted = quote(name);
    out += "  <TRACK\n";
    out += "    NAME " + quoted + "\n";
    out += "    MUTESOLO " + std::to_string(mute) + " 0 0\n";
    out += "    <ITEM\n";
    out += "      POSITION 0\n";
    out += "      LENGTH " + num(length) + "\n";
    out += "      NAME " + quoted + "\n";
    out += "      <SOURCE WAVE\n";
    out += "        FILE " + quote(file) + "\n";
    out += "      >\n";
    out += "    >\n";
    out += "  >\n";
}

std::string project(const HandoffInput& input) {
    std::string out = "<REAPER_PROJECT 0.1 \"6.0/quarn\" 0\n";
    out += "  TEMPO " + num(midi::tempo(input.bpm)) + " 4 4\n";
    std::size_t i = 0;
    for (const HandoffMarker& m : input.markers)
        out += "  MARKER " + std::to_string(++i) + " " + num(m.start_sec) + " " + quote(m.name) +
               " 0\n";
    // A NaN length counts as 0, like a negative one.
    const double length = std::isnan(input.duration_sec) ? 0.0 : std::max(input.duration_sec, 0.0);
    track(out, "Mix", "Mix.wav", input.stems.empty() ? 0 : 1, length);
    for (const HandoffSource& stem : input.stems) {
        const std::size_t dot = stem.name.rfind('.');
        const std::string_view name = dot == std::string::npos
                                          ? std::string_view(stem.name)
                                          : std::string_view(stem.name).substr(0, dot);
        track(out, name, "stems/" + stem.name, 0, length);
    }
    out += ">\n";
    return out;
}

} // namespace quarn_media::handoff::rpp
