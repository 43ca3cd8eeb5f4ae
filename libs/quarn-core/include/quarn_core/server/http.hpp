#pragma once
// The HTTP request and reply as the Core's routes see them, free of the HTTP library: the
// connection code fills a Request (header names lower-cased, body read under the route's limit)
// and writes the Response back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::server {

class Headers {
public:
    // Names are compared without regard to ASCII case.
    void add(std::string_view name, std::string_view value);
    // The first value of the header, however it is made up.
    const std::string* first_raw(std::string_view name) const;
    // Every value, in the order received.
    std::vector<std::string_view> all(std::string_view name) const;
    bool contains(std::string_view name) const { return first_raw(name) != nullptr; }
    const std::vector<std::pair<std::string, std::string>>& entries() const noexcept {
        return entries_;
    }

private:
    std::vector<std::pair<std::string, std::string>> entries_; // lower-case names
};

// Every byte is visible ASCII (0x20-0x7E) or a horizontal tab.
bool visible_ascii(std::string_view text);

// The first value of the header when it is visible ASCII; nothing otherwise.
std::optional<std::string> header(const Headers& headers, std::string_view name);

enum class BodyStatus : std::uint8_t {
    Complete,   // read whole, within the limit
    TooLarge,   // longer than the route's limit (reading stopped there)
    Unreadable, // the connection failed while reading it
};

struct Request {
    std::string method;
    std::string target;                   // as received
    std::string path;                     // the target's path ("/" when it has none)
    std::optional<std::string> authority; // of an absolute-form target
    Headers headers;
    std::string body;
    BodyStatus body_status = BodyStatus::Complete;
    // Set by the guard when the agent token admitted the request.
    bool agent_caller = false;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void set(std::string_view name, std::string_view value); // replaces
    void append(std::string_view name, std::string_view value);
    const std::string* get(std::string_view name) const;
};

} // namespace quarn_core::server
