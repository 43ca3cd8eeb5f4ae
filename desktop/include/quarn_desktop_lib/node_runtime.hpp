#pragma once
// Which Node runtime runs sidecars that are Node scripts, or why there is none; resolved once
// per launch.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarn_desktop_lib::node_runtime {

enum class Source { Env, Path };

std::string_view name(Source source); // "Env", "Path"

struct Inputs {
    std::optional<std::string> env_runtime; // QUARN_NODE_RUNTIME
    std::optional<std::string> path_var;    // PATH
    std::function<bool(const std::filesystem::path&)> is_file;
    bool node_sidecars = false; // build option, off in the standard build
    static Inputs of();
};

using Resolution = std::variant<std::pair<std::filesystem::path, Source>, std::string>;

// An empty PATH entry is skipped: it would name a "node" relative to whatever the working
// folder happens to be.
Resolution resolve(const Inputs& inputs);

} // namespace quarn_desktop_lib::node_runtime
