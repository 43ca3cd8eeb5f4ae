#include "quarn_http1/write.hpp"

#include <algorithm>
#include <iterator>

namespace quarn_http1 {

std::string_view reason(unsigned status) {
    // In the order of their codes, so that a lookup is a binary search.
    static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const auto* it =
        std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                         [](const auto& entry, unsigned code) { return entry.first < code; });
    return it != std::end(kReasons) && it->first == status ? it->second : std::string_view();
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
    for (const auto& [name, value] : fields) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string response_head(unsigned status, const Fields& fields) {
    std::string out;
    write_response_head(out, Version::Http11, {status, reason(status)}, fields);
    return out;
}

} // namespace quarn_http1
