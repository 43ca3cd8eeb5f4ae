#pragma once
// The two envelopes around everything the Core sends: the reply to one channel call and one
// pushed event. Both programs (desktop and agent bridge) share them.
#include "quarn_json/codec.hpp"

#include <expected>
#include <string>
#include <type_traits>

namespace quarn_contract::envelope {

using quarn_json::Value;

// A failed call: the error text, which often begins with a snake_case code and a colon.
struct IpcFailure {
    std::string error;
    bool operator==(const IpcFailure&) const = default;
};

// "ok" true with "data", or "ok" false with "error".
template <class T = Value> using IpcResult = std::expected<T, IpcFailure>;

inline IpcResult<Value> ipc_ok(Value data) {
    return IpcResult<Value>(std::move(data));
}
inline IpcResult<Value> ipc_err(std::string error) {
    return IpcResult<Value>(std::unexpect, IpcFailure{std::move(error)});
}

// {"ok":true,"data":...} or {"ok":false,"error":"..."}, members in this order and no others.
template <class T> Value reply_value(const IpcResult<T>& r) {
    quarn_json::Object o;
    o.reserve(2);
    if (r) {
        o.emplace("ok", true);
        o.emplace("data", quarn_json::Codec<T>::write(*r));
    } else {
        o.emplace("ok", false);
        o.emplace("error", r.error().error);
    }
    return Value(std::move(o));
}

// The text of reply_value(r). A success is written around its data's own text: the data is not
// copied into an envelope object first, which for a large reply is a copy of all of it.
template <class T> std::string reply_text(const IpcResult<T>& r) {
    if (!r) return quarn_json::to_string(reply_value(r));
    std::string data;
    if constexpr (std::is_same_v<T, Value>) {
        if (r->is_null()) return R"({"ok":true,"data":null})"; // what most commands answer
        data = quarn_json::to_string(*r);
    } else {
        data = quarn_json::to_string(quarn_json::Codec<T>::write(*r));
    }
    std::string out;
    out.reserve(data.size() + 19);
    out += R"({"ok":true,"data":)";
    out += data;
    out += '}';
    return out;
}

// The reply reader's own checks, on the reply object; returns the data value (null when
// absent) or the failure, or the reader error.
quarn_json::Result<IpcResult<Value>> read_reply_value(quarn_json::In& in);

// Reads a reply envelope; other members (such as "code" of refusals) are ignored.
template <class T = Value> quarn_json::Result<IpcResult<T>> read_reply(quarn_json::In& in) {
    auto raw = read_reply_value(in);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return IpcResult<T>(std::unexpect, std::move(raw->error()));
    if constexpr (std::is_same_v<T, Value>) {
        return IpcResult<T>(std::move(**raw));
    } else {
        auto data = quarn_json::from_value<T>(**raw);
        if (!data) return std::unexpected(data.error());
        return IpcResult<T>(std::move(*data));
    }
}

template <class T = Value> quarn_json::Result<IpcResult<T>> reply_from_text(std::string_view text) {
    quarn_json::TextIn in(text);
    auto r = read_reply<T>(in);
    if (!r) return r;
    if (auto f = in.finish(); !f) return std::unexpected(f.error());
    return r;
}

template <class T = Value> quarn_json::Result<IpcResult<T>> reply_from_value(const Value& v) {
    quarn_json::ValueIn in(v);
    return read_reply<T>(in);
}

// One pushed event: {"channel": topic, "payload": any JSON value}.
struct Event {
    std::string channel;
    Value payload;

    static constexpr std::string_view json_name = "Event";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("channel", &Event::channel),
                                  quarn_json::field("payload", &Event::payload)};
    }
};

// Compact text of an event; serialised once and shared by every subscriber.
std::string event_text(const Event& e);

} // namespace quarn_contract::envelope
