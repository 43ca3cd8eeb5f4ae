#pragma once
// A small header list for callers that assemble headers step by step: one entry per name, names
// kept in ASCII lower case, "set" replacing and "append" extending a value. Also the field
// grammar that every HTTP client of the system checks names and values against.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_storage::headers {

// A field name or method: one or more token characters (letters, digits, !#$%&'*+-.^_`|~).
bool is_token(std::string_view text);
// A value that may be sent: tabs, visible ASCII and bytes above 0x7F, no other control byte (a
// CR or LF would start a header of the sender's choosing).
bool is_field_value(std::string_view text);
// A received value worth keeping: tabs and visible ASCII only.
bool is_visible_ascii(std::string_view text);

class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces the value of the entry with this name (compared in lower case), or appends one.
    Headers& set(std::string_view name, std::string value);
    // Extends the value of the entry with this name by ", " and `value`, or appends one.
    Headers& append(std::string_view name, std::string_view value);

    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    Entry* find(const std::string& lower_name);
    std::vector<Entry> entries_;
};

} // namespace quarn_storage::headers
