#include "quarn_desktop_lib/agent_endpoint.hpp"

#include "quarn_storage/agent_switches.hpp"
#include "quarn_storage/atomic.hpp"

#include "vexlo_shell/runtime.hpp"

#include "quarn_core/tracing.hpp"

#include "quarn_json/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <cerrno>

namespace quarn_desktop_lib::embedded_core::agent_endpoint {
namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::embedded_core::agent_endpoint";

std::mutex g_shared_mutex;
std::shared_ptr<AgentEndpoint> g_shared; // set once per process

std::error_code last_error() {
    return {errno, std::system_category()};
}

constexpr std::string_view kTmpInfix = ".tmp-";

std::filesystem::path tmp_for(const std::filesystem::path& file) {
    // "agent-endpoint.json" -> "agent-endpoint.json.tmp-<pid>"
    auto tmp = file;
    tmp += std::string(kTmpInfix) + std::to_string(::getpid());
    return tmp;
}

// Writes the whole text to a new file with mode 0600, synced, then renames it over `file` and
// syncs the folder: an agent reads the file after a power cut only as the folder's sync left it.
std::expected<void, std::error_code> replace(const std::filesystem::path& file,
                                             const std::string& text) {
    quarn_storage::atomic::AtomicOptions options =
        quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
    options.mode = 0600;
    const quarn_storage::atomic::AtomicWrite writer(file, tmp_for(file), options);
    // A leftover of an earlier process with the same number is removed before the new one is
    // made (the stage never writes through an existing file).
    auto written = writer.stage_blocking(text);
    if (written) written = writer.commit_blocking();
    if (!written) {
        (void)writer.discard_blocking();
        return std::unexpected(written.error());
    }
    return {};
}

} // namespace

AgentEndpoint::AgentEndpoint(std::filesystem::path file, std::string url,
                             quarn_core::agent_token::AgentToken token)
    : file_(std::move(file)), url_(std::move(url)), token_(std::move(token)) {}

std::expected<void, std::error_code> AgentEndpoint::withdraw() {
    token_.revoke();
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> AgentEndpoint::apply(bool enabled) {
    std::lock_guard lock(mutex_);
    if (!enabled || stopped_) return withdraw();
    const std::string token = token_.mint();
    quarn_json::Object o;
    o["url"] = url_;
    o["token"] = token;
    auto written = replace(file_, quarn_json::to_string(o));
    if (!written) {
        (void)withdraw();
        return written;
    }
    return {};
}

bool AgentEndpoint::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void AgentEndpoint::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

std::expected<void, std::error_code> clear_stale(const std::filesystem::path& profile_dir) {
    std::error_code first;
    const auto file = profile_dir / std::string(kFileName);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) first = last_error();
    // A process that died while writing left its temporary, with a token in it.
    const std::string stem = std::string(kFileName) + std::string(kTmpInfix);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(profile_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with(stem)) continue;
        if (::unlink(it->path().c_str()) != 0 && errno != ENOENT && !first) first = last_error();
    }
    if (first) return std::unexpected(first);
    return {};
}

bool read_connections(const std::filesystem::path& profile_dir) {
    // The Core's own store of the switch reads it: one reading of one document.
    return quarn_storage::agent_connections::read_connections(profile_dir);
}

void mount(const std::filesystem::path& profile_dir, const quarn_core::server::RunningCore& core,
           const quarn_core::events::EventBus& bus) {
    auto endpoint = std::make_shared<AgentEndpoint>(profile_dir / std::string(kFileName),
                                                    core.base_url(), core.agent_token());
    // Subscribed before the switch is read, so a change saved in between is seen by the task
    // (at worst as one extra rewrite) instead of being missed until the next change.
    auto subscription = bus.subscribe();
    if (auto r = endpoint->apply(read_connections(profile_dir)); !r)
        quarn_core::tracing::warn(kTarget, "agent endpoint file not written",
                                  {{"e", quarn_core::tracing::ErrorText{r.error().message()}}});
    auto task = listen(std::move(subscription), profile_dir, endpoint);
    boost::asio::co_spawn(vexlo_shell::runtime::executor(), std::move(task), boost::asio::detached);
    std::lock_guard lock(g_shared_mutex);
    if (!g_shared) g_shared = endpoint;
}

boost::asio::awaitable<void> listen(quarn_core::events::Subscription subscription,
                                    std::filesystem::path profile_dir,
                                    std::shared_ptr<AgentEndpoint> endpoint) {
    namespace events = quarn_core::events;
    while (true) {
        events::Received got = co_await subscription.receive();
        bool enabled = false;
        const bool closed = std::holds_alternative<events::Closed>(got) ||
                            std::holds_alternative<events::Interrupted>(got);
        if (const auto* event = std::get_if<events::EventPtr>(&got)) {
            if ((*event)->event().channel != "agent:connections-changed") continue;
            const auto& payload = (*event)->event().payload;
            const auto* e =
                payload.is_object() ? payload.as_object().if_contains("enabled") : nullptr;
            enabled = e && e->is_bool() && e->as_bool();
        } else {
            // Events were lost, or nothing more will come: the stored switch is the truth.
            enabled = read_connections(profile_dir);
        }
        if (endpoint->stopped()) co_return;
        if (auto r = endpoint->apply(enabled); !r)
            quarn_core::tracing::warn(
                kTarget, "agent endpoint file not updated",
                {{"e", quarn_core::tracing::ErrorText{r.error().message()}}, {"enabled", enabled}});
        // A closed bus would answer every later receive at once: one last step, then end.
        if (closed) co_return;
    }
}

void exit() {
    std::shared_ptr<AgentEndpoint> endpoint;
    {
        std::lock_guard lock(g_shared_mutex);
        endpoint = g_shared;
    }
    if (!endpoint) return;
    endpoint->stop();
    (void)endpoint->withdraw();
}

void testing::reset() {
    std::lock_guard lock(g_shared_mutex);
    g_shared.reset();
}

} // namespace quarn_desktop_lib::embedded_core::agent_endpoint
