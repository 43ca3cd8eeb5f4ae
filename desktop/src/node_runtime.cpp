#include "quarn_desktop_lib/node_runtime.hpp"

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

} // namespace quarn_desktop_lib::node_runtime
