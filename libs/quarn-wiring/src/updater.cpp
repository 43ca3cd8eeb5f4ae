#include "quarn_core/wiring/updater.hpp"

#include "quarn_core/call_time.hpp"

namespace quarn_core::wiring::updater {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using Agent = quarn_trust::shell_updates::ShellUpdates;

// The agent's settings as the shared settings handler reads them.
class AgentSettings final : public quarn_core::call_time::Updater {
public:
    explicit AgentSettings(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
    std::expected<Value, std::string> settings_value() override {
        return updater::settings_value(agent_->settings());
    }

private:
    std::shared_ptr<Agent> agent_;
};

quarn_core::registry::ChannelHandler get_status(std::shared_ptr<Agent> agent) {
    return [agent](CallContext, Args) {
        if (!agent) return quarn_core::registry::ready(Value(nullptr));
        auto status = agent->status();
        return quarn_core::registry::ready(status ? status->to_value() : Value(nullptr));
    };
}

quarn_core::registry::ChannelHandler check_now(std::shared_ptr<Agent> agent) {
    return [agent](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        if (!agent) co_return std::unexpected(HandlerError(std::string(kNoSelfUpdate)));
        auto checking = agent->check_now();
        auto checked = co_await std::move(checking);
        if (!checked) co_return std::unexpected(HandlerError(std::move(checked.error())));
        co_return Value(nullptr);
    };
}

quarn_core::registry::ChannelHandler set_settings(std::shared_ptr<Agent> agent) {
    return [agent](CallContext, Args args) {
        if (!agent)
            return quarn_core::registry::ready(
                std::unexpected(HandlerError(std::string(quarn_core::call_time::kNoUpdater))));
        const Value& first = args.at(0);
        const Value* automatic =
            first.is_object() ? first.as_object().if_contains("automatic") : nullptr;
        if (automatic == nullptr || !automatic->is_bool())
            return quarn_core::registry::ready(
                std::unexpected(HandlerError(std::string(kAutomaticInvalid))));
        auto changed = agent->set_automatic(automatic->get_bool());
        if (!changed)
            return quarn_core::registry::ready(
                std::unexpected(HandlerError(std::move(changed.error()))));
        return quarn_core::registry::ready(settings_value(*changed));
    };
}

} // namespace

Value settings_value(const quarn_contract::contract::UpdateSettings& settings) {
    return quarn_json::to_value(settings);
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const identity::ShellIdentity& identity,
              quarn_core::events::EventBus events) {
    std::shared_ptr<Agent> agent = identity.updates.get();
    if (agent)
        agent->subscribe([events](const quarn_trust::updater::UpdateStatus& status) {
            events.publish("update:status", status.to_value());
        });
    std::shared_ptr<quarn_core::call_time::Updater> settings;
    if (agent) settings = std::make_shared<AgentSettings>(agent);
    const std::pair<std::string_view, quarn_core::registry::ChannelHandler> channels[] = {
        {"update:get-status", get_status(agent)},
        {"update:check-now", check_now(agent)},
        {"update:get-settings", quarn_core::call_time::update_get_settings(settings)},
        {"update:set-settings", set_settings(agent)},
    };
    for (const auto& [name, handler] : channels)
        if (auto r = registry.register_handler(name, handler); !r) return r;
    return {};
}

} // namespace quarn_core::wiring::updater
