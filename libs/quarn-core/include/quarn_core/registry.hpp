#pragma once
// The channel registry: named Core operations ("queue:enqueue") and the running of one call.
// Every call runs as its own task on the Core's run time and is not cancelled when its caller
// stops waiting; an exception that ends a handler is a panic (crash report, one error event)
// and answers "handler for '<channel>' did not complete".
#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core::registry {

using quarn_json::Value;

// Which credential a call came with. Write channels use it to demand the agents' write switch
// and a consumed approval from agent callers.
enum class CallerKind : std::uint8_t { Session, Agent, Sibling, Device };

// The two ends of the loopback connection a call came in on (numeric addresses).
struct Connection {
    std::string peer_address;
    std::uint16_t peer_port = 0;
    std::string local_address;
    std::uint16_t local_port = 0;
};

struct CallContext {
    std::string channel;
    // The Origin header of an IPC call, when present and visible ASCII.
    std::optional<std::string> origin;
    // The paired LAN device a call was forwarded for.
    std::optional<std::string> device;
    // The sibling application (its pairing's caller id) that called a verb.
    std::optional<std::string> sibling;
    CallerKind caller = CallerKind::Session;
    // For a call with the agent token: the connection it came on, so that what is kept per agent
    // can be told apart by the process at the other end.
    std::optional<Connection> connection;
};

struct HandlerError {
    std::string message;

    HandlerError() = default;
    explicit HandlerError(std::string text) : message(std::move(text)) {}
    // From any error with a display text (a `display()` member or plain text).
    template <class E> static HandlerError from(const E& error) {
        if constexpr (requires { error.display(); })
            return HandlerError(std::string(error.display()));
        else
            return HandlerError(std::string(error));
    }
    const std::string& display() const noexcept { return message; }
    friend bool operator==(const HandlerError&, const HandlerError&) = default;
};

using HandlerResult = std::expected<Value, HandlerError>;

// A call's positional arguments; JSON null past the end.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
    explicit Args(const quarn_json::Array& values) : values_(values.begin(), values.end()) {}

    const Value& at(std::size_t index) const noexcept;
    std::size_t size() const noexcept { return values_.size(); }
    const std::vector<Value>& values() const noexcept { return values_; }

    // The value decoded strictly into T; any failure is "<name> is invalid".
    template <class T>
    std::expected<T, HandlerError> arg(std::size_t index, std::string_view name) const {
        auto r = quarn_json::from_value<T>(at(index));
        if (!r) return std::unexpected(invalid(name));
        return std::move(*r);
    }
    // None past the end or for null, else as `arg`.
    template <class T>
    std::expected<std::optional<T>, HandlerError> opt(std::size_t index,
                                                      std::string_view name) const {
        const Value& v = at(index);
        if (v.is_null()) return std::optional<T>{};
        auto r = quarn_json::from_value<T>(v);
        if (!r) return std::unexpected(invalid(name));
        return std::optional<T>(std::move(*r));
    }

    static HandlerError invalid(std::string_view name);

private:
    std::vector<Value> values_;
};

using ChannelHandler = std::function<boost::asio::awaitable<HandlerResult>(CallContext, Args)>;

// The JSON text of a call's data, written by its handler straight from its records: for an
// answer too large to be built as a value first (the library's list of 100,000 tracks). Either
// one text, or the pieces it is kept in (the rows' texts the library keeps, with what keeps them),
// which the server sends a few at a time, so that the whole answer is never in memory at once.
struct JsonText {
    std::string text; // when there are no pieces
    std::span<const std::string_view> pieces;
    std::shared_ptr<const void> keep; // holds the pieces and their bytes
    // The whole text, the pieces put one after another.
    std::string joined() const;
};
// The bytes of a reply's envelope around its data's text, {"ok":true,"data": and }: a one-text
// answer with this much capacity beyond its size becomes the reply's body in place.
inline constexpr std::size_t kEnvelopeRoom = 19;
using TextResult = std::expected<JsonText, HandlerError>;
using TextHandler = std::function<boost::asio::awaitable<TextResult>(CallContext, Args)>;

enum class RegistryErrorKind : std::uint8_t { InvalidName, Duplicate };

struct RegistryError {
    RegistryErrorKind kind;
    std::string name; // Duplicate: the name
    // "channel name is invalid" / "Attempted to register a second handler for '<name>'"
    std::string display() const;
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

struct UnknownChannel {
    friend bool operator==(UnknownChannel, UnknownChannel) = default;
};

// What one call yields.
using DispatchOutcome = std::variant<Value, HandlerError, UnknownChannel>;

// "No handler registered for '<channel>'"
std::string unknown_channel_text(std::string_view channel);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool valid_channel_name(std::string_view name);

// A record type that stands for no value; written as JSON null.
struct Empty {};

class Registry {
public:
    static std::shared_ptr<Registry> create();
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    std::expected<void, RegistryError> register_handler(std::string_view name,
                                                        ChannelHandler handler);

    // As register_handler, for a handler whose operation yields a typed record.
    template <class F>
    std::expected<void, RegistryError> register_serialize(std::string_view name, F handler) {
        auto shared = std::make_shared<F>(std::move(handler));
        ChannelHandler wrapped = [shared](CallContext ctx,
                                          Args args) -> boost::asio::awaitable<HandlerResult> {
            auto op = (*shared)(std::move(ctx), std::move(args));
            auto result = co_await std::move(op);
            if (!result) co_return std::unexpected(std::move(result.error()));
            using T = std::remove_cvref_t<decltype(*result)>;
            if constexpr (std::is_same_v<T, Empty> || std::is_same_v<T, std::monostate>)
                co_return Value(nullptr);
            else
                co_return quarn_json::to_value(*result);
        };
        return register_handler(name, std::move(wrapped));
    }

    // Registers a handler that answers with its data's JSON text. Callers in this process
    // (`dispatch`, `handler`) are given the text read back as a value, as any other handler's;
    // the server writes it into its reply as it is (`text_handler`).
    std::expected<void, RegistryError> register_text_handler(std::string_view name,
                                                             TextHandler handler);

    // True when a handler was registered under the name and has been removed.
    bool unregister(std::string_view name);
    std::shared_ptr<const ChannelHandler> handler(std::string_view name) const;
    // The handler of a channel and, when it was registered with register_text_handler, the one
    // that answers with text; one look-up.
    struct Found {
        std::shared_ptr<const ChannelHandler> handler;
        std::shared_ptr<const TextHandler> text;
    };
    Found find(std::string_view name) const;

    // Runs the call as its own task on the awaiting coroutine's executor and waits for it.
    boost::asio::awaitable<DispatchOutcome> dispatch(CallContext context, Args args) const;

    // For a caller that nothing can cancel and that awaits the handler's operation in a coroutine
    // of its own (the server's connections, on every call), sparing `dispatch`'s frame: what the
    // handler's result is as the call's outcome, and what a handler that threw is (raised as the
    // process's panic and logged, as `dispatch` does).
    static DispatchOutcome outcome_of(HandlerResult result);
    static DispatchOutcome outcome_of_failure(std::string_view channel, std::exception_ptr failure);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // Calls come from many threads at once (each event loop of the server). A lookup takes the
    // lock of its thread's slot, and the handler it keeps for the call holds the count of that
    // slot's own holder of the handler: so threads in different slots write to no memory in
    // common, where one lock and one count for all would pass their cache lines from core to
    // core on every call. The handler still goes when the last holder does.
    static constexpr std::size_t kSlots = 8;
    static std::size_t slot_of_this_thread();
    struct alignas(64) Slot {
        mutable std::shared_mutex mutex;
    };
    using Held = std::array<std::shared_ptr<const ChannelHandler>, kSlots>;
    using HeldText = std::array<std::shared_ptr<const TextHandler>, kSlots>;
    struct Entry {
        Held held;
        HeldText text; // empty but for a text handler
    };
    std::expected<void, RegistryError> add(std::string_view name, ChannelHandler handler,
                                           std::optional<TextHandler> text);
    mutable std::array<Slot, kSlots> slots_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>>
        handlers_; // guarded by every slot's lock: read under one, written under all
};

// The result of a handler whose work is done at call time, as an operation.
boost::asio::awaitable<HandlerResult> ready(HandlerResult result);

} // namespace quarn_core::registry
