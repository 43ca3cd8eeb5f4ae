#include "quarn_mcp/stdio.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_http1/write_all.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn_mcp::stdio {

namespace {

std::optional<std::string> write_line(int fd, const quarn_json::Value& reply) {
    std::string text = quarn_json::to_string(reply);
    text.push_back('\n');
    if (const auto ec = quarn_http1::write_all(fd, std::as_bytes(std::span(text))))
        return std::string(std::strerror(ec.value()));
    return std::nullopt;
}

} // namespace

std::optional<std::string> serve_lines(int in_fd, int out_fd, const protocol::McpServer& server) {
    std::string line;
    bool too_long = false;
    char buffer[8192];
    bool at_end = false;
    while (!at_end) {
        const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno));
        at_end = n == 0;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty() || at_end) {
            const auto lf = chunk.find('\n');
            const bool complete = lf != std::string_view::npos;
            const auto piece = chunk.substr(0, complete ? lf : chunk.size());
            chunk.remove_prefix(complete ? lf + 1 : chunk.size());
            if (!too_long) {
                if (line.size() + piece.size() > kLineLimit + 1) { // + 1: a carriage return
                    too_long = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (!complete && !at_end) break;
            if (!complete && line.empty() && !too_long) break; // the end, nothing left
            // A whole line (or the last one, without a line feed).
            std::optional<quarn_json::Value> reply;
            if (too_long) {
                reply = protocol::error_reply(nullptr, -32600, "Invalid Request");
            } else {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() > kLineLimit) {
                    reply = protocol::error_reply(nullptr, -32600, "Invalid Request");
                } else if (!quarn_json::utf8::is_valid(line)) {
                    // One bad line is one message that cannot be parsed, not the end of the
                    // session.
                    reply = protocol::error_reply(nullptr, -32700, "Parse error");
                } else if (!quarn_contract::unicode::trim_white_space(line).empty()) {
                    reply = server.handle_text(line);
                }
            }
            line.clear();
            too_long = false;
            if (reply)
                if (auto failed = write_line(out_fd, *reply)) return failed;
            if (!complete) break;
        }
    }
    return std::nullopt;
}

} // namespace quarn_mcp::stdio
