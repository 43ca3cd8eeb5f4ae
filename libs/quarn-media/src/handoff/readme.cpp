#include "quarn_media/handoff.hpp"

#include "quarn_json/number.hpp"
#include "quarn_json/writer.hpp"

#include <cmath>

namespace quarn_media::handoff::readme {

namespace {

// Shortest round-trip digits, ".0" on whole values, exponents without a plus sign (1e16); null
// when the value is not finite.
void number(std::string& out, double v) {
    if (std::isfinite(v))
        out += quarn_json::message_double_text(v);
    else
        out += "null";
}

void text(std::string& out, const std::optional<std::string>& v) {
    if (v)
        quarn_json::append_string(out, *v);
    else
        out += "null";
}

void key(std::string& out, int depth, std::string_view name) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    quarn_json::append_string(out, name);
    out += ": ";
}

} // namespace

std::string json(const HandoffInput& input, std::span<const HandoffEntry> files) {
    std::string out = "{\n";
    key(out, 1, "schema");
    out += "1,\n";
    key(out, 1, "kind");
    out += "\"quarn-handoff\",\n";
    key(out, 1, "title");
    quarn_json::append_string(out, input.title);
    out += ",\n";
    key(out, 1, "durationSec");
    number(out, input.duration_sec);
    out += ",\n";
    key(out, 1, "bpm");
    number(out, input.bpm ? *input.bpm : NAN);
    out += ",\n";
    key(out, 1, "key");
    text(out, input.key);
    out += ",\n";
    key(out, 1, "mode");
    text(out, input.mode);
    out += ",\n";
    key(out, 1, "licence");
    text(out, input.licence);
    out += ",\n";

    key(out, 1, "sections");
    if (input.markers.empty()) {
        out += "[],\n";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < input.markers.size(); ++i) {
            const HandoffMarker& m = input.markers[i];
            out += "    {\n";
            key(out, 3, "name");
            quarn_json::append_string(out, m.name);
            out += ",\n";
            key(out, 3, "start");
            number(out, m.start_sec);
            out += ",\n";
            key(out, 3, "end");
            number(out, m.end_sec);
            out += ",\n";
            key(out, 3, "bars");
            out += std::to_string(m.bars);
            out += "\n    }";
            out += i + 1 < input.markers.size() ? ",\n" : "\n";
        }
        out += "  ],\n";
    }

    key(out, 1, "files");
    if (files.empty()) {
        out += "[]\n";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            const HandoffEntry& f = files[i];
            out += "    {\n";
            key(out, 3, "path");
            quarn_json::append_string(out, f.path);
            out += ",\n";
            key(out, 3, "role");
            quarn_json::append_string(out, f.role);
            out += ",\n";
            key(out, 3, "bytes");
            out += std::to_string(f.bytes);
            out += ",\n";
            key(out, 3, "sha256");
            quarn_json::append_string(out, f.sha256);
            out += "\n    }";
            out += i + 1 < files.size() ? ",\n" : "\n";
        }
        out += "  ]\n";
    }
    out += "}\n";
    return out;
}

} // namespace quarn_media::handoff::readme
