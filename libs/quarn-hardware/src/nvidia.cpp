#include "quarn_hardware/nvidia.hpp"

#include <charconv>

namespace quarn_hardware::nvidia {

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}
} // namespace

std::optional<std::filesystem::path> nvidia_smi_command() {
    return host::find_on_path("nvidia-smi");
}

std::optional<std::uint64_t> parse_nvidia_smi_used(std::string_view output) {
    const auto line = trim(output.substr(0, output.find_first_of("\r\n")));
    std::uint64_t mb = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), mb);
    if (ec != std::errc() || ptr != line.data() + line.size() || line.empty()) return std::nullopt;
    return mb;
}

std::vector<std::string> parse_nvidia_smi_names(std::string_view output) {
    std::vector<std::string> names;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const auto line = trim(output.substr(0, end));
        if (!line.empty()) names.emplace_back(line);
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return names;
}

} // namespace quarn_hardware::nvidia
