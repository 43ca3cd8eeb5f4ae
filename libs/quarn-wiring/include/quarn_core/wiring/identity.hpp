#pragma once
// What the Core knows of the desktop program that hosts it: product name and version, whether
// it is the packaged program, the runtime versions recorded at start, the versions the connected
// shell last reported, and the slot of the shell's update agent.
#include "quarn_core/server/shell_http.hpp"
#include "quarn_core/wiring/update_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_core::wiring::identity {

struct RuntimeVersions {
    std::optional<std::string> shell;
    std::optional<std::string> webview;
    std::optional<std::string> node;

    // The version the Node runtime at `runtime` reports for "--version", or none when it cannot
    // be started, fails, prints something else or is still running after 5 s (it is killed).
    static boost::asio::awaitable<std::optional<std::string>>
    node_version(std::filesystem::path runtime);

    bool operator==(const RuntimeVersions&) const = default;
};

// The versions the shell session that said hello last reported; shared by every copy of the
// identity. The shell routes write it on each accepted hello.
class LiveShell final : public server::shell_http::LiveShell {
public:
    void set(std::string shell_version, std::string webview_version) override;
    std::optional<std::pair<std::string, std::string>> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, std::string>> versions_;
};

struct ShellIdentity {
    std::string name;
    std::string version; // SemVer text
    bool packaged = true;
    RuntimeVersions runtime;
    std::shared_ptr<LiveShell> live = std::make_shared<LiveShell>();
    update_slot::UpdatesSlot updates;

    ShellIdentity(std::string name_, std::string version_, bool packaged_)
        : name(std::move(name_)), version(std::move(version_)), packaged(packaged_) {}

    // `runtime` with the shell and web view versions of the last hello, when there was one.
    RuntimeVersions runtime_now() const;
};

// "v" + MAJOR.MINOR.PATCH (digits), optionally followed by a "-" or "+" suffix, trimmed of white
// space, at most 65 bytes, visible ASCII after the "v": the text after the "v". Otherwise none.
std::optional<std::string> parse_node_version(std::string_view text);

// The same probe with its own limit, blocking (tests; the Core uses node_version).
std::optional<std::string> probe_node_version(const std::filesystem::path& runtime,
                                              std::chrono::milliseconds limit);

} // namespace quarn_core::wiring::identity
