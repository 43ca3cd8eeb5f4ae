#include "quarn_plugins/zip_guard.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_plugins::zip_guard {
namespace {

bool is_device_stem(std::string_view component) {
    const std::size_t dot = component.find('.');
    const std::string stem = quarn_json::ascii::lowercase(component.substr(0, dot));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           quarn_json::ascii::is_digit(stem[3]);
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out;
    quarn_json::append_string(out, text);
    return out;
}

Result<void> assert_safe_zip_entry(std::string_view name, std::uint32_t attributes) {
    if (((attributes >> 16) & 0170000u) == 0120000u)
        return std::unexpected(
            PluginError::unsafe_zip_entry("archive entry " + quoted(name) + " is a symlink"));
    bool unsafe = name.starts_with('/') ||
                  name.find_first_of(std::string_view("?*\\:><|\0", 8)) != std::string_view::npos;
    std::size_t start = 0;
    while (!unsafe && start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view component =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (!component.empty() && (component == ".." || is_device_stem(component))) unsafe = true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (unsafe)
        return std::unexpected(
            PluginError::unsafe_zip_entry("archive entry " + quoted(name) + " has an unsafe name"));
    return {};
}

} // namespace quarn_plugins::zip_guard
