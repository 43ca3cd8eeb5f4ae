#include "quarn_http1/write.hpp"

namespace quarn_http1 {

namespace {

void append_fields(std::string& out, const Fields& fields) {
    for (const auto& [name, value] : fields) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
}

} // namespace

std::string_view reason(unsigned status) {
    static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, text] : kReasons)
        if (code == status) return text;
    return {};
}

std::string status_text(unsigned status) {
    std::string out = std::to_string(status);
    if (const auto text = reason(status); !text.empty()) {
        out += ' ';
        out += text;
    }
    return out;
}

void frame(Fields& fields, std::uint64_t length, bool close, Spelling spelling) {
    const bool title = spelling == Spelling::Title;
    fields.emplace_back(title ? "Content-Length" : "content-length", std::to_string(length));
    if (close) fields.emplace_back(title ? "Connection" : "connection", "close");
}

std::string request_head(std::string_view method, std::string_view target, const Fields& fields) {
    std::string out;
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    append_fields(out, fields);
    return out;
}

std::string response_head(unsigned status, const Fields& fields) {
    std::string out = "HTTP/1.1 " + status_text(status) + "\r\n";
    append_fields(out, fields);
    return out;
}

} // namespace quarn_http1
