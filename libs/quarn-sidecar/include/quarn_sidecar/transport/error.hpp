#pragma once
// The one error of every exchange with a sidecar.
#include <string>
#include <variant>

namespace quarn_sidecar::transport {

class TransportError {
public:
    struct NotRunning {
        std::string id;
        bool operator==(const NotRunning&) const = default;
    };
    struct Connect {
        std::string detail;
        bool operator==(const Connect&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct Aborted {
        bool operator==(const Aborted&) const = default;
    };
    struct TooLarge {
        bool operator==(const TooLarge&) const = default;
    };
    struct InvalidRequest {
        std::string detail;
        bool operator==(const InvalidRequest&) const = default;
    };
    struct Fetch {
        std::string detail;
        bool operator==(const Fetch&) const = default;
    };
    using Variant =
        std::variant<NotRunning, Connect, Timeout, Aborted, TooLarge, InvalidRequest, Fetch>;

    TransportError(Variant value) : value_(std::move(value)) {}
    const Variant& variant() const noexcept { return value_; }
    template <class V> bool is() const noexcept { return std::holds_alternative<V>(value_); }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }

    // "no running sidecar for {id}", "fetch failed: {detail}" (Connect and Fetch), "The
    // operation was aborted due to timeout", "This operation was aborted", "response body is
    // too large", "invalid sidecar request: {detail}".
    std::string display() const;

    bool operator==(const TransportError&) const = default;

private:
    Variant value_;
};

} // namespace quarn_sidecar::transport
