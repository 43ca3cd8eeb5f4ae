#include "quarn_desktop_lib/node_runtime.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_hardware/host.hpp"
#include "quarn_storage/utf8.hpp"

#include <cstdlib>

#ifndef QUARN_NODE_SIDECARS
#define QUARN_NODE_SIDECARS 0
#endif

namespace quarn_desktop_lib::node_runtime {

std::string_view name(Source source) {
    return source == Source::Env ? "Env" : "Path";
}

Inputs Inputs::of() {
    Inputs in;
    if (const char* v = std::getenv("QUARN_NODE_RUNTIME")) in.env_runtime = v;
    if (const char* v = std::getenv("PATH")) in.path_var = v;
    in.is_file = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec);
    };
    in.node_sidecars = QUARN_NODE_SIDECARS != 0;
    return in;
}

Resolution resolve(const Inputs& in) {
    if (!in.node_sidecars)
        return std::string("this build carries no Node runtime; Node-script sidecars are refused");
    if (in.env_runtime && !in.env_runtime->empty())
        return std::pair{std::filesystem::path(*in.env_runtime), Source::Env};
    if (in.path_var) {
        std::string_view rest = *in.path_var;
        while (true) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            if (!entry.empty()) {
                auto candidate = std::filesystem::path(std::string(entry)) / "node";
                if (in.is_file && in.is_file(candidate)) return std::pair{candidate, Source::Path};
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::string("no Node runtime (QUARN_NODE_RUNTIME unset, none on PATH)");
}

std::optional<std::string> parse_version(std::string_view output) {
    if (!quarn_storage::utf8::valid(output)) return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' ||
                               output.back() == ' ' || output.back() == '\t'))
        output.remove_suffix(1);
    if (output.size() < 2 || output.front() != 'v') return std::nullopt;
    const std::string_view version = output.substr(1);
    // MAJOR.MINOR.PATCH, optionally followed by a pre-release or build suffix.
    int parts = 0;
    std::size_t i = 0;
    while (parts < 3) {
        const std::size_t start = i;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9')
            ++i;
        if (i == start) return std::nullopt;
        ++parts;
        if (parts < 3) {
            if (i >= version.size() || version[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i < version.size() && version[i] != '-' && version[i] != '+') return std::nullopt;
    for (char c : version.substr(i))
        if (c == ' ' || c == '\n' || c == '\t') return std::nullopt;
    return std::string(version);
}

std::optional<std::string> probe_version(const std::filesystem::path& runtime,
                                         std::chrono::milliseconds limit) {
    // No version is longer than 64 KiB; a runtime that says more, or too late, has none.
    const quarn_hardware::host::CommandRunner runner{65536, limit};
    auto output = runner.run(runtime, {"--version"});
    if (!output) return std::nullopt;
    return parse_version(*output);
}

boost::asio::awaitable<std::optional<std::string>> node_version(std::filesystem::path runtime) {
    auto probe = [runtime = std::move(runtime)] {
        return probe_version(runtime, std::chrono::seconds(5));
    };
    co_return co_await quarn_async::run_blocking(std::move(probe));
}

} // namespace quarn_desktop_lib::node_runtime
