// Planning a launch: pure, apart from the injected environment lookup and thread count.
#include "quarn_sidecar/manifest.hpp"
#include "quarn_sidecar/spawn.hpp"

#include "quarn_sdk/pack_dirs.hpp"
#include "quarn_storage/utf8.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace quarn_sidecar::spawn {
namespace {

bool set_non_empty(const SpawnPlan& plan, const EnvLookup& lookup, std::string_view name) {
    for (const auto& [n, v] : plan.env)
        if (n == name && !v.empty()) return true;
    const auto inherited = lookup(name);
    return inherited && !inherited->empty();
}

} // namespace

std::string SpawnError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, InvalidPlugin>) {
                return "invalid plugin " + v.what;
            } else if constexpr (std::is_same_v<V, NoNodeRuntime>) {
                return v.bin + " is a Node script and no Node runtime is configured";
            } else if constexpr (std::is_same_v<V, NodeRuntimeMissing>) {
                return v.bin + " is a Node script and the configured Node runtime " + v.program +
                       " does not exist";
            } else {
                return "failed to spawn " + v.program + ": " + v.source.message();
            }
        },
        value_);
}

std::optional<std::string> process_env(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!quarn_storage::utf8::valid(text)) return std::nullopt;
    return text;
}

std::expected<std::filesystem::path, SpawnError>
version_dir(const std::filesystem::path& plugins_root, std::string_view plugin_id,
            std::string_view version) {
    // The pack format names the folder; its refusal names the unsafe one ("id" or "version").
    auto dir = quarn_sdk::pack_dirs::version_dir(plugins_root, plugin_id, version);
    if (!dir)
        return std::unexpected(SpawnError(SpawnError::InvalidPlugin{std::string(dir.error())}));
    return std::move(*dir);
}

std::expected<SpawnPlan, SpawnError> plan_spawn(const SpawnConfig& config, const SpawnEnv& env,
                                                const EnvLookup& lookup) {
    auto dir = version_dir(env.plugins_root, config.plugin_id, config.version);
    if (!dir) return std::unexpected(std::move(dir.error()));

    // "bin" comes from the pack: a ".." segment would leave the version folder.
    std::filesystem::path script = *dir;
    std::string_view bin = config.spec.bin;
    while (!bin.empty()) {
        const auto slash = bin.find('/');
        const std::string_view segment = bin.substr(0, slash);
        if (segment == "..") return std::unexpected(SpawnError(SpawnError::InvalidPlugin{"bin"}));
        if (!segment.empty()) script /= std::string(segment);
        if (slash == std::string_view::npos) break;
        bin.remove_prefix(slash + 1);
    }

    const std::string port_flag = config.spec.port_arg.value_or("--port");
    const std::string session_name = config.spec.session_env.value_or("QUARN_SESSION");

    SpawnPlan plan;
    plan.cwd = *dir;
    plan.env.emplace_back(session_name, config.secret);

    if (manifest::is_node_script(config.spec.bin)) {
        plan.env.emplace_back("ELECTRON_RUN_AS_NODE", "1");
        if (!env.node_runtime)
            return std::unexpected(SpawnError(SpawnError::NoNodeRuntime{config.spec.bin}));
        plan.program = *env.node_runtime;
        plan.args.push_back(quarn_storage::utf8::lossy(script.native()));
    } else {
        plan.program = script;
        if (!set_non_empty(plan, lookup, "OMP_NUM_THREADS")) {
            const std::uint32_t threads = env.thread_count ? env.thread_count() : 1;
            plan.env.emplace_back("OMP_NUM_THREADS", std::to_string(threads));
        }
        if (!set_non_empty(plan, lookup, "OMP_WAIT_POLICY"))
            plan.env.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
        if (config.cpu_fallback && !set_non_empty(plan, lookup, "GGML_BACKEND"))
            plan.env.emplace_back("GGML_BACKEND", "CPU");
    }

    if (config.spec.args)
        plan.args.insert(plan.args.end(), config.spec.args->begin(), config.spec.args->end());
    plan.args.push_back(port_flag);
    plan.args.push_back(std::to_string(config.port));
    return plan;
}

} // namespace quarn_sidecar::spawn
