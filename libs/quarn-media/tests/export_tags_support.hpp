#pragma once
// What the export tests share: hex dumps of bytes, the full set of tags their files carry, and
// the names they use.
#include "quarn_media/export.hpp"

#include "export_support.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_test/wav.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace export_test {

namespace fs = std::filesystem;
using namespace quarn_media::export_;
using export_support::probe_value;
using export_support::to_bytes;
using export_support::to_string;
using quarn_test::wav::bytes_of;

inline std::string hex(std::span<const std::byte> b) {
    return quarn_json::ascii::to_hex(b.data(), b.size());
}

inline std::string hex(std::string_view s) {
    return hex(std::as_bytes(std::span(s.data(), s.size())));
}

inline ExportTags full_tags() {
    ExportTags t;
    t.title = "Night Drive";
    t.artist = "Quarn User";
    t.bpm = 119.6;
    t.key = tags::key_label("F#", true);
    t.lyrics = "la la la";
    t.comment = "a recipe";
    return t;
}

} // namespace export_test
