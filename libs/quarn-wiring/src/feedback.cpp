#include "quarn_core/wiring/feedback.hpp"

#include "quarn_storage/diag.hpp"
#include "quarn_storage/diag/profile.hpp"

namespace quarn_core::wiring::feedback {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using quarn_storage::diag::DiagLevel;

DiagLevel level_of(std::string_view word) {
    if (word == "errors") return DiagLevel::Errors;
    if (word == "verbose") return DiagLevel::Verbose;
    return DiagLevel::Off;
}

} // namespace

Owner::Owner(std::shared_ptr<quarn_storage::diag::Diagnostics> service)
    : service_(std::move(service)) {}

Owner::Owner(std::filesystem::path data_dir)
    : data_dir_(std::make_shared<const std::filesystem::path>(std::move(data_dir))) {}

std::expected<void, std::string> Owner::set_level(const Value& level) {
    if (!level.is_string()) {
        // The level stays; the service still starts its streaming afresh, as for any change.
        if (service_) service_->restart_streaming();
        return {};
    }
    const DiagLevel chosen = level_of(level.get_string());
    if (service_) return service_->set_level(chosen);
    return quarn_storage::diag::profile::write_level(*data_dir_, chosen);
}

Value Owner::get_level() {
    const DiagLevel level =
        service_ ? service_->get_level() : quarn_storage::diag::profile::read_level(*data_dir_);
    return Value(boost::json::string_view(quarn_storage::diag::redact::level_name(level)));
}

std::optional<std::string> Owner::last_diag_ref() {
    if (service_) return service_->last_diag_ref();
    return quarn_storage::diag::profile::read_last_diag_ref(*data_dir_);
}

boost::asio::awaitable<std::expected<Value, std::string>>
Owner::send(std::optional<std::string> note) {
    if (!service_) {
        if (quarn_storage::diag::profile::read_level(*data_dir_) == DiagLevel::Off)
            co_return std::unexpected(std::string(quarn_storage::diag::kOffText));
        co_return std::unexpected(std::string(quarn_storage::diag::kNotConfiguredText));
    }
    auto sending = service_->send(std::move(note));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().display());
    co_return quarn_json::to_value(*sent);
}

std::shared_ptr<Owner> owner_of(const deps::SliceDeps& deps) {
    if (deps.diagnostics) return std::make_shared<Owner>(deps.diagnostics);
    return std::make_shared<Owner>(deps.data_dir);
}

std::optional<std::string> last_diag_ref(const deps::SliceDeps& deps) {
    return owner_of(deps)->last_diag_ref();
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto owner = owner_of(deps);
    auto send = [owner](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        const Value& first = args.at(0);
        std::optional<std::string> note;
        if (first.is_string())
            note = std::string(first.get_string());
        else if (!first.is_null())
            co_return std::unexpected(Args::invalid("note"));
        auto sending = owner->send(std::move(note));
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(HandlerError(std::move(sent.error())));
        co_return std::move(*sent);
    };
    const std::pair<std::string_view, quarn_core::registry::ChannelHandler> channels[] = {
        {"diag:getLevel", quarn_core::call_time::diag_get_level(owner)},
        {"diag:setLevel", quarn_core::call_time::diag_set_level(owner)},
        {"diag:send", send},
        {"feedback:last-diag-ref", quarn_core::call_time::feedback_last_diag_ref(owner)},
    };
    for (const auto& [name, handler] : channels)
        if (auto r = registry.register_handler(name, handler); !r) return r;
    return {};
}

} // namespace quarn_core::wiring::feedback
