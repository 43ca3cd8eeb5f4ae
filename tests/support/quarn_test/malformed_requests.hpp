#pragma once
// One request a server answers, and the same request with one framing fault put in (of its head
// or of its body sent chunked), for each fault the program's one HTTP/1.1 reader refuses, and with
// a target that names another host or scheme: every server of the program must refuse each of
// them (with the status beside it, never with the route's answer) instead of reading it some
// other way. A proxy, whose targets name hosts, is held to
// the framing cases only.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quarn_test::malformed {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as a test would send it: its start line, fields (its Host among them) and body.
struct Request {
    std::string method = "POST";
    std::string target = "/";
    Fields fields;
    std::string body;
};

// The head's fields, each line ended by CR LF.
inline std::string lines(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += name + ": " + value + "\r\n";
    return out;
}

// The request as a client sends it, its body framed by its length.
inline std::string framed(const Request& r) {
    return r.method + " " + r.target + " HTTP/1.1\r\n" + lines(r.fields) +
           "content-length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

inline std::string chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The head's lines with each CR LF made a bare LF.
inline std::string bare_line_feeds(const std::string& head) {
    std::string out;
    for (const char c : head)
        if (c != '\r') out += c;
    return out;
}

inline bool has_authorization(const Request& r) {
    for (const auto& [name, value] : r.fields) {
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "authorization") return true;
    }
    return false;
}

struct Case {
    std::string what;
    std::string bytes;
    unsigned status; // what every server answers
};

// The faults of the head's framing, each in `good`.
inline std::vector<Case> framing_cases(const Request& good) {
    const std::string start = good.method + " " + good.target + " HTTP/1.1\r\n";
    const std::string fields = lines(good.fields);
    const std::string length = "content-length: " + std::to_string(good.body.size()) + "\r\n";
    const std::string& body = good.body;
    std::vector<Case> out = {
        {"an unknown transfer coding",
         start + fields + "transfer-encoding: xchunked\r\n\r\n" + chunked(body), 501},
        {"chunked, then another coding",
         start + fields + "transfer-encoding: chunked, identity\r\n\r\n" + chunked(body), 501},
        {"another coding, then chunked",
         start + fields + "transfer-encoding: identity, chunked\r\n\r\n" + chunked(body), 501},
        {"chunked given twice",
         start + fields + "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n" +
             chunked(body),
         501},
        {"chunked beside a length",
         start + fields + length + "transfer-encoding: chunked\r\n\r\n" + chunked(body), 400},
        {"a field folded onto the next line by a space",
         start + fields + "x-note: one\r\n two\r\n" + length + "\r\n" + body, 400},
        {"a field folded onto the next line by a tab",
         start + fields + "x-note: one\r\n\ttwo\r\n" + length + "\r\n" + body, 400},
        {"the length given twice", start + fields + length + length + "\r\n" + body, 400},
        {"a length with a sign",
         start + fields + "content-length: +" + std::to_string(body.size()) + "\r\n\r\n" + body,
         400},
        {"a blank before a field's colon",
         start + fields + "content-length : " + std::to_string(body.size()) + "\r\n\r\n" + body,
         400},
        {"a bare line feed", start + fields + "x-note: one\n" + length + "\r\n" + body, 400},
        {"a carriage return inside a value",
         start + fields + "x-note: one\rtwo\r\n" + length + "\r\n" + body, 400},
        {"chunked in an HTTP/1.0 request",
         good.method + " " + good.target + " HTTP/1.0\r\n" + fields +
             "transfer-encoding: chunked\r\n\r\n" + chunked(body),
         501},
        {"HTTP/1.2",
         good.method + " " + good.target + " HTTP/1.2\r\n" + fields + length + "\r\n" + body, 400},
        {"every line of the head ended by a bare line feed",
         bare_line_feeds(start + fields) + "content-length: " + std::to_string(body.size()) +
             "\n\n" + body,
         400},
        // No line feed follows the CR: a reader that waits for one to end the line answers at
        // a deadline, if at all.
        {"the head's end by a carriage return alone", start + fields + length + "\r" + body, 400},
    };
    if (has_authorization(good)) {
        out.push_back(
            {"a second authorization after the good one",
             start + fields + "authorization: Bearer not-the-token\r\n" + length + "\r\n" + body,
             400});
    }
    return out;
}

// The faults of a chunked body's framing, the same request's body sent chunked: each line of it
// ended some other way than by CR LF.
inline std::vector<Case> chunk_cases(const Request& good) {
    const std::string head = good.method + " " + good.target + " HTTP/1.1\r\n" +
                             lines(good.fields) + "transfer-encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx", good.body.size());
    const std::string& body = good.body;
    return {
        {"a chunk size ended by a bare line feed", head + size + "\n" + body + "\r\n0\r\n\r\n",
         400},
        {"a chunk size ended by a carriage return alone",
         head + size + "\r" + body + "\r\n0\r\n\r\n", 400},
        {"a chunk's data ended by a bare line feed", head + size + "\r\n" + body + "\n0\r\n\r\n",
         400},
        {"the last chunk's size ended by a bare line feed",
         head + size + "\r\n" + body + "\r\n0\n\r\n", 400},
        {"the trailer's end by a bare line feed", head + size + "\r\n" + body + "\r\n0\r\n\n", 400},
    };
}

// The faults of the target of `good` (in origin form, on a server reached as `host`, its
// "127.0.0.1:<port>"), for a server that is no proxy.
inline std::vector<Case> target_cases(const Request& good, const std::string& host) {
    auto with_target = [&](const std::string& target) {
        Request r = good;
        r.target = target;
        return framed(r);
    };
    return {
        {"an absolute target naming another host", with_target("http://evil.example" + good.target),
         400},
        {"an absolute target naming another port of this host",
         with_target("http://127.0.0.1:1" + good.target), 400},
        {"an absolute target with user information",
         with_target("http://user@" + host + good.target), 400},
        {"a target in authority form", with_target(host), 400},
        {"an absolute target over https naming this server",
         with_target("https://" + host + good.target), 400},
    };
}

// All three, for a server that takes chunked bodies.
inline std::vector<Case> cases(const Request& good, const std::string& host) {
    auto all = framing_cases(good);
    for (auto& c : chunk_cases(good))
        all.push_back(std::move(c));
    for (auto& c : target_cases(good, host))
        all.push_back(std::move(c));
    return all;
}

} // namespace quarn_test::malformed
