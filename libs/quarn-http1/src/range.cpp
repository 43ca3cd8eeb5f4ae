#include "quarn_http1/range.hpp"

#include "quarn_contract/jsstr/strings.hpp"

#include <algorithm>
#include <limits>

namespace quarn_http1::range {

namespace {

using quarn_contract::jsstr::js_trim;

bool all_digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// ASCII case folding gives the same answer as Unicode lower-casing here: no character outside
// ASCII lower-cases to a letter of "bytes".
bool is_bytes_unit(std::string_view unit) {
    constexpr std::string_view kBytes = "bytes";
    if (unit.size() != kBytes.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        char c = unit[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBytes[i]) return false;
    }
    return true;
}

} // namespace

Digits digits(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == '0')
        ++i;
    Digits out;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size(); ++i) {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        if (out.value > (kMax - d) / 10) return Digits{true, 0};
        out.value = out.value * 10 + d;
    }
    return out;
}

ByteRange parse(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header) return ByteRange::whole();
    const std::string_view h = js_trim(*header);
    const auto eq = h.find('=');
    if (eq == std::string_view::npos) return ByteRange::whole();
    if (!is_bytes_unit(js_trim(h.substr(0, eq)))) return ByteRange::whole();
    const std::string_view spec = js_trim(h.substr(eq + 1));
    if (spec.find(',') != std::string_view::npos) return ByteRange::whole();
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return ByteRange::unsatisfiable();
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = spec.substr(dash + 1);
    if (!all_digits(first) || !all_digits(last)) return ByteRange::unsatisfiable();

    if (!first.empty()) {
        if (size == 0) return ByteRange::unsatisfiable();
        const Digits start = digits(first);
        if (start.overflowed || start.value >= size) return ByteRange::unsatisfiable();
        if (last.empty()) return ByteRange::of(start.value, size - 1);
        const Digits end = digits(last);
        if (end.overflowed) return ByteRange::of(start.value, size - 1);
        if (end.value < start.value) return ByteRange::unsatisfiable();
        if (end.value >= size) return ByteRange::of(start.value, size - 1);
        return ByteRange::of(start.value, end.value);
    }
    if (size == 0 || last.empty()) return ByteRange::unsatisfiable();
    const Digits suffix = digits(last);
    if (suffix.overflowed) return ByteRange::of(0, size - 1);
    if (suffix.value == 0) return ByteRange::unsatisfiable();
    if (suffix.value <= size) return ByteRange::of(size - suffix.value, size - 1);
    return ByteRange::of(0, size - 1);
}

ByteRange parse_ignoring_malformed(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header) return ByteRange::whole();
    const std::string_view h = *header;
    const auto eq = h.find('=');
    if (eq == std::string_view::npos) return ByteRange::whole();
    if (!is_bytes_unit(js_trim(h.substr(0, eq)))) return ByteRange::whole();
    const std::string_view spec = h.substr(eq + 1);
    if (spec.find(',') != std::string_view::npos) return ByteRange::whole();
    const std::string_view trimmed = js_trim(spec);
    const auto dash = trimmed.find('-');
    if (dash == std::string_view::npos) return ByteRange::whole();
    const std::string_view first = js_trim(trimmed.substr(0, dash));
    const std::string_view last = js_trim(trimmed.substr(dash + 1));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

    if (!first.empty()) {
        if (!all_digits(first)) return ByteRange::whole();
        const Digits start = digits(first);
        if (start.overflowed) return ByteRange::whole();
        std::uint64_t end = kMax; // left out: to the end
        if (!last.empty()) {
            if (!all_digits(last)) return ByteRange::whole();
            const Digits given = digits(last);
            if (given.overflowed) return ByteRange::whole();
            end = given.value;
        }
        if (start.value > end) return ByteRange::whole();
        if (start.value >= size) return ByteRange::unsatisfiable();
        return ByteRange::of(start.value, std::min(end, size - 1));
    }
    if (last.empty() || !all_digits(last)) return ByteRange::whole();
    const Digits suffix = digits(last);
    if (suffix.overflowed) return ByteRange::whole();
    if (size == 0 || suffix.value == 0) return ByteRange::unsatisfiable();
    return ByteRange::of(suffix.value >= size ? 0 : size - suffix.value, size - 1);
}

} // namespace quarn_http1::range
