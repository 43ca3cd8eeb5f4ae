#pragma once
// The failure of the pack format's validators: every problem found, in the order the rules
// fired, each "<JSON path>: <rule's text>".
#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace quarn_sdk::parse_result {

class ParseErrors {
public:
    // A list of exactly one message.
    static ParseErrors one(std::string message) { return ParseErrors({std::move(message)}); }
    // `messages` must not be empty.
    static ParseErrors of(std::vector<std::string> messages) {
        return ParseErrors(std::move(messages));
    }

    const std::vector<std::string>& messages() const { return messages_; }
    // The messages joined with "; ".
    std::string display() const;

    bool operator==(const ParseErrors&) const = default;

private:
    explicit ParseErrors(std::vector<std::string> messages) : messages_(std::move(messages)) {
        assert(!messages_.empty());
    }
    std::vector<std::string> messages_;
};

} // namespace quarn_sdk::parse_result
