#include "quarn_plugins/stdio/proto.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_plugins::stdio::proto {

quarn_json::Result<Hello> read_hello(const quarn_json::Value& result) {
    return quarn_json::from_value<Hello>(result);
}

std::string request_line(std::string_view id, std::string_view verb,
                         const quarn_json::Value& args) {
    quarn_json::Object o;
    o.emplace("v", 1);
    o.emplace("id", quarn_json::String(id));
    o.emplace("verb", quarn_json::String(verb));
    o.emplace("args", args);
    std::string line = quarn_json::to_string(quarn_json::Value(std::move(o)));
    line += '\n';
    return line;
}

std::expected<quarn_json::Value, StdioError> decode(std::string_view line,
                                                    std::string_view request_id) {
    auto response = quarn_json::from_text<Response>(line);
    if (!response)
        return std::unexpected(
            StdioError::bad_response(response.error().display() + ": " +
                                     std::string(quarn_json::utf8::prefix_scalars(line, 200))));
    if (!response->id.is_string() || response->id.get_string() != request_id)
        return std::unexpected(StdioError::id_mismatch(std::string(request_id), response->id));
    if (response->v != std::optional<std::uint64_t>(1))
        return std::unexpected(StdioError::bad_response(
            "response v " + (response->v ? std::to_string(*response->v) : std::string("none"))));
    if (response->ok == std::optional<bool>(true)) return std::move(response->result);
    if (response->error)
        return std::unexpected(
            StdioError::plugin(response->error->message, ErrorCode::parse(response->error->code)));
    return std::unexpected(StdioError::bad_response("neither ok nor error"));
}

} // namespace quarn_plugins::stdio::proto
