#include "quarn_pipeline_builtins/sample_pack.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <cstdlib>

namespace quarn_pipeline_builtins::sample_pack::naming {

namespace {

error::BuiltinError bad_params(std::string message) {
    return {std::move(message), error::Stage::LoopPoint, error::Kind::BadParams};
}

struct Accidental {
    std::string_view typed; // lower-case form that matches
    std::size_t min_rest;   // bytes the rest must have for the test to be made
    std::string_view word;
};

// Tested in this order; the first match wins.
constexpr Accidental kAccidentals[] = {
    {"#", 0, "sharp"},     {"\u266F", 3, "sharp"}, {"sharp", 5, "sharp"},
    {"\u266D", 0, "flat"}, {"flat", 4, "flat"},    {"b", 0, "flat"},
};

} // namespace

std::string bpm_text(std::uint32_t bpm_milli) {
    std::string fraction = std::to_string(bpm_milli % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    std::string text = std::to_string(bpm_milli / 1000) + "." + fraction;
    while (text.back() == '0')
        text.pop_back();
    while (text.back() == '.')
        text.pop_back();
    return text;
}

std::expected<std::string, error::BuiltinError> safe_key(std::string_view typed) {
    const std::string_view key = quarn_contract::unicode::trim_white_space(typed);
    if (key.empty()) return std::unexpected(bad_params("key must start with a note A..G"));
    const auto first = quarn_json::utf8::decode_at(key, 0);
    char32_t note = first.valid ? first.value : 0;
    if (note >= U'a' && note <= U'z') note = note - U'a' + U'A';
    if (note < U'A' || note > U'G')
        return std::unexpected(bad_params("key must start with a note A..G"));

    std::string_view rest = key.substr(first.length);
    const std::string lower = quarn_json::ascii::lowercase(rest);
    std::string_view accidental;
    for (const Accidental& a : kAccidentals) {
        if (lower.size() < a.min_rest || !lower.starts_with(a.typed)) continue;
        accidental = a.word;
        rest.remove_prefix(a.typed.size());
        break;
    }
    std::string mode;
    for (const char c : rest)
        if (c != ' ' && c != '-' && c != '_') mode += c;
    std::string_view part;
    if (mode.empty() || mode == "M" || mode == "maj" || mode == "Maj" || mode == "major" ||
        mode == "Major")
        part = "maj";
    else if (mode == "m" || mode == "min" || mode == "Min" || mode == "minor" || mode == "Minor")
        part = "min";
    else
        return std::unexpected(bad_params("key mode " +
                                          quarn_contract::unicode::quoted_literal(mode) +
                                          " is not major or minor"));
    std::string out(1, static_cast<char>(note));
    out += accidental;
    out += part;
    return out;
}

std::expected<std::string, error::BuiltinError> safe_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto cp = quarn_json::utf8::decode_at(name, i);
        i += cp.length;
        const bool plain =
            cp.valid && cp.value < 0x80 && quarn_json::ascii::is_alnum(static_cast<char>(cp.value));
        if (plain)
            out += static_cast<char>(cp.value);
        else if (out.empty() || out.back() != '-')
            out += '-';
    }
    const auto first = out.find_first_not_of('-');
    out = first == std::string::npos ? std::string() : out.substr(first);
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    if (out.size() > 40) out.resize(40);
    while (!out.empty() && out.back() == '-')
        out.pop_back();
    if (out.empty()) return std::unexpected(bad_params("pack name has no letters or digits"));
    return out;
}

std::expected<std::string, error::BuiltinError>
pack_stem(std::string_view key, std::uint32_t bpm_milli, std::string_view name) {
    auto k = safe_key(key);
    if (!k) return std::unexpected(k.error());
    auto n = safe_name(name);
    if (!n) return std::unexpected(n.error());
    return *k + "_" + bpm_text(bpm_milli) + "_" + *n;
}

std::string loop_file_name(std::string_view stem, std::size_t index, std::size_t count) {
    const std::size_t width = std::to_string(count).size();
    std::string number = std::to_string(index);
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return std::string(stem) + "_" + number + ".wav";
}

} // namespace quarn_pipeline_builtins::sample_pack::naming

namespace quarn_pipeline_builtins::sample_pack::level {

pcm::PcmAudio normalise_peak(const pcm::PcmAudio& audio) {
    std::int64_t peak = 0;
    for (const std::int32_t s : audio.samples)
        peak = std::max(peak, std::abs(static_cast<std::int64_t>(s)));
    pcm::PcmAudio out = audio;
    if (peak == 0) return out;
    const std::int64_t full = std::int64_t{1} << (audio.bits_per_sample - 1);
    const std::int64_t target = (891 * full - 891) / 1000;
    const std::int64_t half = peak / 2;
    for (std::int32_t& s : out.samples) {
        const std::int64_t scaled = static_cast<std::int64_t>(s) * target;
        s = static_cast<std::int32_t>((scaled + (scaled >= 0 ? half : -half)) / peak);
    }
    return out;
}

} // namespace quarn_pipeline_builtins::sample_pack::level
