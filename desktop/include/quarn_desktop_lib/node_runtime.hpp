#pragma once
// Which Node runtime runs sidecars that are Node scripts, or why there is none; resolved once
// per launch.
#include "quarn_desktop_lib/core_host.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarn_desktop_lib::node_runtime {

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

// The version a runtime reports for "--version": "v20.11.1" and a line break give "20.11.1".
// None when it cannot be started, ends other than with status 0, prints anything but UTF-8 or a
// "v"-led version, or is still running after `limit` (it is killed then). Standard input and
// error are discarded.
std::optional<std::string> probe_version(const std::filesystem::path& runtime,
                                         std::chrono::milliseconds limit);
// The same off the run time's worker threads, limited to 5 s.
boost::asio::awaitable<std::optional<std::string>> node_version(std::filesystem::path runtime);

// The version text out of the runtime's output, or none.
std::optional<std::string> parse_version(std::string_view output);

} // namespace quarn_desktop_lib::node_runtime
