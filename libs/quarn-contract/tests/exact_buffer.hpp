#pragma once
// A copy of a text in a heap buffer of exactly its size: a view of it lets the address sanitizer
// catch reads past the end, which a std::string's terminating NUL would hide.
#include <cstddef>
#include <memory>
#include <string_view>

namespace quarn_contract::testing {

class ExactBuffer {
public:
    explicit ExactBuffer(std::string_view s)
        : data_(std::make_unique<char[]>(s.empty() ? 1 : s.size())), size_(s.size()) {
        s.copy(data_.get(), s.size());
    }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

} // namespace quarn_contract::testing
