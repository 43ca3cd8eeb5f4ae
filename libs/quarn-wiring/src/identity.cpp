#include "quarn_core/wiring/identity.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_hardware/host.hpp"
#include "quarn_json/utf8.hpp"

namespace quarn_core::wiring::identity {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool all_digits(std::string_view part) {
    if (part.empty()) return false;
    for (const char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

void LiveShell::set(std::string shell_version, std::string webview_version) {
    std::lock_guard lock(mutex_);
    versions_.emplace(std::move(shell_version), std::move(webview_version));
}

std::optional<std::pair<std::string, std::string>> LiveShell::get() const {
    std::lock_guard lock(mutex_);
    return versions_;
}

RuntimeVersions ShellIdentity::runtime_now() const {
    RuntimeVersions now = runtime;
    if (auto live_pair = live->get()) {
        now.shell = std::move(live_pair->first);
        now.webview = std::move(live_pair->second);
    }
    return now;
}

std::optional<std::string> parse_node_version(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    if (text.size() > 65 || !text.starts_with('v')) return std::nullopt;
    const std::string_view candidate = text.substr(1);
    for (const char c : candidate)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
            return std::nullopt;
    const std::string_view core = candidate.substr(0, candidate.find_first_of("+-"));
    int parts = 0;
    std::string_view rest = core;
    while (true) {
        const auto dot = rest.find('.');
        if (!all_digits(rest.substr(0, dot))) return std::nullopt;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts != 3) return std::nullopt;
    return std::string(candidate);
}

std::optional<std::string> probe_node_version(const std::filesystem::path& runtime,
                                              std::chrono::milliseconds limit) {
    // No version text is longer than 64 KiB; a runtime that says more, or too late, has none.
    const quarn_hardware::host::CommandRunner runner{65536, limit};
    auto output = runner.run(runtime, {"--version"});
    if (!output || !quarn_json::utf8::is_valid(*output)) return std::nullopt;
    return parse_node_version(*output);
}

boost::asio::awaitable<std::optional<std::string>>
RuntimeVersions::node_version(std::filesystem::path runtime) {
    auto probe = [runtime = std::move(runtime)] {
        return probe_node_version(runtime, std::chrono::seconds(5));
    };
    co_return co_await quarn_async::run_blocking(std::move(probe));
}

} // namespace quarn_core::wiring::identity
