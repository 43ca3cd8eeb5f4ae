#include "quarn_desktop_lib/updater_start.hpp"

#include "quarn_desktop_lib/updater_gate.hpp"
#include "quarn_desktop_lib/updater_relaunch.hpp"

#include "vexlo_shell/application.hpp"
#include "vexlo_shell/profile.hpp"
#include "vexlo_shell/runtime.hpp"

#include "quarn_core/tracing.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/fetch/http.hpp"
#include "quarn_trust/keys.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace quarn_desktop_lib::updater_start {

namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::updater_start";
constexpr int kSweeps = 30;

struct Cells {
    std::mutex mutex;
    std::optional<Overrides> overrides;
    std::shared_ptr<updater_agent::Agent> agent;
};

Cells& cells() {
    static Cells c;
    return c;
}

std::optional<Overrides> overrides() {
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    return c.overrides;
}

// Asked on the main thread; an answer that does not come counts as no focus.
bool any_window_focused(vexlo_shell::Application& app) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    app.post([&app, answer] { answer->set_value(app.any_window_focused()); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return future.get();
}

} // namespace

void set_overrides(Overrides o) {
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    c.overrides = std::move(o);
}

bool set_agent(std::shared_ptr<updater_agent::Agent> agent) {
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    if (c.agent) return false;
    c.agent = std::move(agent);
    return true;
}

std::shared_ptr<updater_agent::Agent> agent() {
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    return c.agent;
}

std::optional<std::string> release_key() {
    if (auto o = overrides()) return o->release_key;
    if (!quarn_trust::keys::builtin_release_key_configured()) return std::nullopt;
    return quarn_trust::keys::builtin_release_key_pem();
}

std::string feed_base() {
    return quarn_storage::endpoints::Endpoints::process_env().wevo_feed_base();
}

void sweep_staging(std::filesystem::path profile_dir, std::string running_version) {
    for (int round = 1;; ++round) {
        const auto swept = updater_relaunch::sweep(profile_dir, running_version);
        for (const auto& path : swept.removed)
            quarn_core::tracing::info(kTarget, "wevo updater: removed staged " + path.string());
        if (swept.failed.empty()) return;
        if (round == kSweeps) {
            quarn_core::tracing::warn(kTarget,
                                      "wevo updater: a staged installer could not be removed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void spawn(vexlo_shell::Application& app, const std::filesystem::path& profile_dir) {
    std::string version(app.context().version);
    std::thread(sweep_staging, profile_dir, version).detach();
    const char* on = std::getenv(kSwitch.data());
    if (!on || std::string_view(on) != "1") {
        quarn_core::tracing::debug(kTarget, "wevo updater: " + std::string(kSwitch) + " is off");
        return;
    }
    auto fetcher = quarn_trust::fetch::http::HttpFetcher::create(overrides() ? overrides()->ca_pem
                                                                             : std::string());
    if (!fetcher) {
        quarn_core::tracing::warn(kTarget,
                                  "wevo updater: no http client: " + fetcher.error().display());
        return;
    }
    auto key = release_key();
    std::optional<std::string> dir_arg;
    const auto args = vexlo_shell::shell::process_args();
    if (auto arg = vexlo_shell::profile::arg_value(args); arg && *arg) dir_arg = (*arg)->string();
    auto seam = std::make_shared<updater_install::Seam>(
        key, version, std::make_unique<updater_gate::NsisLauncher>(app));
    seam->with_profile_dir(std::move(dir_arg));
    updater_gate::set_seam(seam);
    updater_agent::Config config;
    config.feed_base = feed_base();
    config.running_version = version;
    config.staging = profile_dir / "updates" / "staging";
    config.profile_dir = profile_dir;
    config.release_key = std::move(key);
    config.fetcher = std::move(*fetcher);
    config.clock = updater_agent::steady_clock();
    config.seam = std::move(seam);
    auto made = std::make_shared<updater_agent::Agent>(std::move(config));
    if (!set_agent(made)) return;
    std::thread([&app, made] {
        made->run_schedule(vexlo_shell::runtime::executor(),
                           [&app] { return any_window_focused(app); });
    }).detach();
}

quarn_json::Value status_value(std::string_view current_version,
                               const std::shared_ptr<updater_agent::Agent>& a) {
    quarn_json::Object o;
    o["configured"] = a != nullptr;
    o["currentVersion"] = std::string(current_version);
    if (a) {
        auto status = a->status();
        o["status"] = status ? status->to_value() : quarn_json::Value(nullptr);
        o["settings"] = quarn_json::to_value(a->settings());
    }
    return o;
}

} // namespace quarn_desktop_lib::updater_start
