#include "quarn_contract/envelope.hpp"

namespace quarn_contract::envelope {

quarn_json::Result<IpcResult<Value>> read_reply_value(quarn_json::In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != quarn_json::Kind::Object)
        return std::unexpected(quarn_json::wrong_type(in, *k, "a map"));
    auto v = in.take(quarn_json::DuplicateKeys::LastWins);
    if (!v) return std::unexpected(v.error());
    auto& o = v->get_object();
    const auto* ok = o.if_contains("ok");
    if (!ok || !ok->is_bool())
        return std::unexpected(in.error("IpcResult: `ok` must be a boolean"));
    if (ok->get_bool()) {
        auto* data = o.if_contains("data");
        return IpcResult<Value>(data ? std::move(*data) : Value(nullptr));
    }
    const auto* error = o.if_contains("error");
    if (!error || !error->is_string())
        return std::unexpected(in.error("IpcResult: `error` must be a string"));
    return IpcResult<Value>(std::unexpect, IpcFailure{std::string(error->get_string())});
}

std::string event_text(const Event& e) {
    std::string out;
    out.reserve(e.channel.size() + 32);
    out += "{\"channel\":";
    quarn_json::append_string(out, e.channel);
    out += ",\"payload\":";
    quarn_json::append_value(out, e.payload, quarn_json::WriteOptions{});
    out.push_back('}');
    return out;
}

} // namespace quarn_contract::envelope
