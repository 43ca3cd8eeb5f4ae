#pragma once
// The agent endpoint file: where the Core serves and the token an agent bridge uses, written
// while the agent connections switch is on.
#include "quarn_core/agent_token.hpp"
#include "quarn_core/events.hpp"
#include "quarn_core/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_desktop_lib::embedded_core::agent_endpoint {

inline constexpr std::string_view kFileName = "agent-endpoint.json";

class AgentEndpoint {
public:
    AgentEndpoint(std::filesystem::path file, std::string url,
                  quarn_core::agent_token::AgentToken token);
    // On: mint a token and replace the file (mode 0600). Off, or after exit: withdraw.
    std::expected<void, std::error_code> apply(bool enabled);
    // Revokes the token, then removes the file (a missing file is no error).
    std::expected<void, std::error_code> withdraw();
    bool stopped() const;
    void stop();
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    std::string url_;
    quarn_core::agent_token::AgentToken token_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
};

// The switch as stored in "agent-connections.json" ("enabled" true); anything else is off.
bool read_connections(const std::filesystem::path& profile_dir);

// Removes the endpoint file (and its temporaries) that an earlier process of this profile left
// when it did not exit cleanly: its address and token died with that process, and another process
// could take over the port. Run at start, under the profile's instance lock, before the Core
// serves. A missing file is no error; the first failure to remove one is the answer.
std::expected<void, std::error_code> clear_stale(const std::filesystem::path& profile_dir);

// Keeps the endpoint file in step with the switch for the Core that serves as `core`.
void mount(const std::filesystem::path& profile_dir, const quarn_core::server::RunningCore& core,
           const quarn_core::events::EventBus& bus);
boost::asio::awaitable<void> listen(quarn_core::events::Subscription subscription,
                                    std::filesystem::path profile_dir,
                                    std::shared_ptr<AgentEndpoint> endpoint);
void exit();

namespace testing {
void reset();
} // namespace testing

} // namespace quarn_desktop_lib::embedded_core::agent_endpoint
