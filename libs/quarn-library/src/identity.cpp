#include "quarn_library/identity.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"

#include <cmath>

namespace quarn_library::identity {

std::string make_ulid(double time_ms, std::span<const unsigned char> random) {
    std::string out(26, '0');
    double x = time_ms;
    for (int pos = 9; pos >= 0; --pos) {
        double r = std::fmod(x, 32.0);
        if (r < 0) r += 32.0;
        std::size_t index = 0;
        if (std::isfinite(r)) index = static_cast<std::size_t>(r);
        out[static_cast<std::size_t>(pos)] = kAlphabet[index & 31];
        x = std::floor(x / 32.0);
    }
    for (std::size_t i = 0; i < 16; ++i)
        out[10 + i] = i < random.size() ? kAlphabet[random[i] & 31] : '0';
    return out;
}

bool is_track_id(std::string_view text) {
    if (text.size() != 26) return false;
    for (char c : text)
        if (kAlphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::string derive_track_name(std::string_view prompt, std::optional<double> seed) {
    using namespace quarn_contract::jsstr;
    std::string_view text = js_trim(prompt);
    if (const auto lf = text.find('\n'); lf != std::string_view::npos) text = text.substr(0, lf);
    const std::string line = quarn_contract::names::cleaned(text);
    text = line;
    std::string base;
    if (utf16_len(text) <= 48) {
        base = std::string(text);
    } else {
        base = std::string(js_trim_end(utf16_prefix(text, 47)));
        base += "\u2026";
    }
    if (base.empty()) base = "Untitled";
    if (seed) {
        base += " \u2014 ";
        base += js_number_to_string(*seed);
    }
    return base;
}

} // namespace quarn_library::identity
