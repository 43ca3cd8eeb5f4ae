#pragma once
// Error values of this library.

#include <string_view>

namespace quarn_async {

// The other side of a channel or watch is gone without giving a value.
struct Closed {
    std::string_view display() const noexcept { return "the other side closed without a value"; }
    friend bool operator==(Closed, Closed) noexcept = default;
};

} // namespace quarn_async
