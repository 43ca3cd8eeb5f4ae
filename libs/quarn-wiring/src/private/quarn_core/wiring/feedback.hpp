#pragma once
// The user's control over diagnostics: "diag:getLevel", "diag:setLevel", "diag:send" and
// "feedback:last-diag-ref". With the Core's diagnostics service the channels go through it;
// without one they read and write the same files of the data folder but cannot send.
#include "quarn_core/call_time.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quarn_core::wiring::feedback {

// Who owns the diagnostics setting: the service, or (without one) the data folder.
class Owner final : public quarn_core::call_time::Feedback {
public:
    explicit Owner(std::shared_ptr<quarn_storage::diag::Diagnostics> service);
    explicit Owner(std::filesystem::path data_dir);

    // "errors" and "verbose" set that level, any other text sets off; a value that is not text
    // leaves the level as it is. Fails only when the level file cannot be replaced.
    std::expected<void, std::string> set_level(const quarn_json::Value& level) override;
    quarn_json::Value get_level() override;
    std::optional<std::string> last_diag_ref() override;
    // {"ref"} of an accepted report, or the reason none was sent.
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    send(std::optional<std::string> note);

private:
    std::shared_ptr<quarn_storage::diag::Diagnostics> service_;
    std::shared_ptr<const std::filesystem::path> data_dir_;
};

// The service form when the bundle carries diagnostics, else the profile form.
std::shared_ptr<Owner> owner_of(const deps::SliceDeps& deps);

// The last accepted report's reference, by the same choice of owner.
std::optional<std::string> last_diag_ref(const deps::SliceDeps& deps);

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::feedback
