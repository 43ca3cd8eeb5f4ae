#include "quarn_media/export.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/number.hpp"

#include <cmath>

namespace quarn_media::export_::tags {

namespace {

void text(std::vector<std::byte>& out, std::string_view s) {
    for (const char c : s)
        out.push_back(static_cast<std::byte>(c));
}

void le32(std::vector<std::byte>& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

// Seven bits per byte, most significant first, top bit of each byte clear.
void synchsafe(std::vector<std::byte>& out, std::uint64_t v) {
    for (int shift = 21; shift >= 0; shift -= 7)
        out.push_back(static_cast<std::byte>((v >> shift) & 0x7F));
}

void keep_text(std::vector<Field>& out, std::string_view name,
               const std::optional<std::string>& value) {
    if (!value) return;
    const std::string_view trimmed = quarn_contract::unicode::trim_white_space(*value);
    if (!trimmed.empty()) out.emplace_back(name, std::string(trimmed));
}

std::string_view id3_frame_id(std::string_view name) {
    if (name == "title") return "TIT2";
    if (name == "artist") return "TPE1";
    if (name == "bpm") return "TBPM";
    if (name == "key") return "TKEY";
    if (name == "lyrics") return "USLT";
    return "COMM";
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

std::vector<Field> fields(const ExportTags& tags) {
    std::vector<Field> out;
    keep_text(out, "title", tags.title);
    keep_text(out, "artist", tags.artist);
    if (tags.bpm && std::isfinite(*tags.bpm) && *tags.bpm > 0)
        out.emplace_back("bpm", quarn_json::plain_decimal_text(std::round(*tags.bpm)));
    keep_text(out, "key", tags.key);
    keep_text(out, "lyrics", tags.lyrics);
    keep_text(out, "comment", tags.comment);
    return out;
}

std::optional<std::vector<std::byte>> id3(const ExportTags& tags) {
    const auto kept = fields(tags);
    if (kept.empty()) return std::nullopt;
    std::vector<std::byte> frames;
    for (const auto& [name, value] : kept) {
        std::vector<std::byte> body;
        body.push_back(std::byte{3}); // UTF-8
        if (name == "lyrics" || name == "comment") {
            text(body, "eng");
            body.push_back(std::byte{0}); // empty content descriptor
        }
        text(body, value);
        text(frames, id3_frame_id(name));
        synchsafe(frames, body.size());
        frames.push_back(std::byte{0});
        frames.push_back(std::byte{0});
        frames.insert(frames.end(), body.begin(), body.end());
    }
    std::vector<std::byte> out;
    out.reserve(10 + frames.size());
    text(out, "ID3");
    out.push_back(std::byte{4}); // version 2.4
    out.push_back(std::byte{0}); // revision
    out.push_back(std::byte{0}); // flags
    synchsafe(out, frames.size());
    out.insert(out.end(), frames.begin(), frames.end());
    return out;
}

std::vector<std::byte> vorbis_comment(const ExportTags& tags) {
    const auto kept = fields(tags);
    std::vector<std::byte> out;
    le32(out, 5);
    text(out, "Quarn");
    le32(out, kept.size());
    for (const auto& [name, value] : kept) {
        const std::string comment = upper_ascii(name) + "=" + value;
        le32(out, comment.size());
        text(out, comment);
    }
    return out;
}

std::vector<std::byte> riff_info(const ExportTags& tags) {
    std::vector<std::byte> out;
    text(out, "INFO");
    auto sub = [&](std::string_view id, std::string_view value) {
        const std::uint64_t size = value.size() + 1;
        text(out, id);
        le32(out, size);
        text(out, value);
        out.push_back(std::byte{0});
        if (size % 2 == 1) out.push_back(std::byte{0});
    };
    for (const auto& [name, value] : fields(tags)) {
        if (name == "title") sub("INAM", value);
        if (name == "artist") sub("IART", value);
        if (name == "comment") sub("ICMT", value);
    }
    sub("ISFT", "Quarn");
    return out;
}

std::string key_label(std::string_view tonic, bool minor) {
    std::string out(tonic);
    if (minor) out += 'm';
    return out;
}

} // namespace quarn_media::export_::tags
