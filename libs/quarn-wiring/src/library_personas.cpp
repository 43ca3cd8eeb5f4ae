#include "quarn_core/wiring/library_personas.hpp"

#include "library_calls.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_core::wiring::library::personas {

namespace {

using calls::Args;
using calls::CallContext;
using calls::Handle;
using calls::HandlerError;
using calls::id_text;
using calls::LibraryPtr;
using calls::on;
using calls::refuse_agent;
using calls::Registry;
using calls::RegistryError;
using calls::Reply;
using calls::reply;
using quarn_contract::persona::PersonaV1;
using quarn_contract::persona_request::PersonaCreateRequest;
using quarn_core::registry::Empty;

boost::asio::awaitable<Reply<std::vector<PersonaV1>>> list(LibraryPtr library, CallContext, Args) {
    auto store = library->personas();
    auto op = store->list();
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<std::optional<PersonaV1>>> get(LibraryPtr library, CallContext,
                                                            Args args) {
    auto store = library->personas();
    auto op = store->get(id_text(args, 0));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PersonaV1>> create(LibraryPtr library, CallContext, Args args) {
    auto request = read_request(args.at(0));
    if (!request) co_return std::unexpected(HandlerError(std::string(request.error())));
    auto op = library->create_persona_from_take(std::move(*request));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<PersonaV1>> rename(LibraryPtr library, CallContext, Args args) {
    // The name's type is checked before the id is looked at.
    auto name = args.arg<std::string>(1, "name");
    if (!name) co_return std::unexpected(name.error());
    auto store = library->personas();
    auto op = store->rename(id_text(args, 0), std::move(*name));
    co_return reply(co_await std::move(op));
}

boost::asio::awaitable<Reply<Empty>> remove(LibraryPtr library, CallContext ctx, Args args) {
    if (auto refused = refuse_agent(ctx)) co_return std::unexpected(std::move(*refused));
    auto store = library->personas();
    auto op = store->delete_persona(id_text(args, 0));
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(HandlerError::from(done.error()));
    co_return Empty{};
}

} // namespace

std::expected<PersonaCreateRequest, std::string_view> read_request(const quarn_json::Value& value) {
    if (!value.is_object() && !value.is_array()) return std::unexpected(kRequestInvalid);
    auto read = quarn_json::from_value<PersonaCreateRequest>(value);
    if (!read) return std::unexpected(kRequestInvalid);
    return std::move(*read);
}

std::expected<void, RegistryError> register_from(Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    const Handle& h = deps.track_library;
    if (auto ok = on(registry, "personas:list", h, &list); !ok) return ok;
    if (auto ok = on(registry, "personas:get", h, &get); !ok) return ok;
    if (auto ok = on(registry, "personas:create-from-take", h, &create); !ok) return ok;
    if (auto ok = on(registry, "personas:rename", h, &rename); !ok) return ok;
    return on(registry, "personas:delete", h, &remove);
}

} // namespace quarn_core::wiring::library::personas
