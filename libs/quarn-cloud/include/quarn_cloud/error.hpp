#pragma once
// The one error of the assistance providers. Its display text is what the user finally reads;
// the kind tells text assistance whether a text may reach the user unchanged (Assist), whether
// the request was cancelled, or whether it is replaced by a generic sentence (Msg, Io).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_cloud::error {

class CloudError {
public:
    enum class Kind : std::uint8_t { Msg, Assist, Cancelled, Io };

    static CloudError msg(std::string_view text) { return {Kind::Msg, std::string(text)}; }
    static CloudError assist(std::string_view text) { return {Kind::Assist, std::string(text)}; }
    static CloudError cancelled() { return {Kind::Cancelled, {}}; }
    static CloudError io(std::string_view text) { return {Kind::Io, std::string(text)}; }
    // A system error as its display text.
    static CloudError io(const std::error_code& error) { return io(error.message()); }

    Kind kind() const noexcept { return kind_; }
    bool is_assist() const noexcept { return kind_ == Kind::Assist; }
    bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
    // The text of the kind; "cancelled" for a cancelled request.
    std::string display() const { return kind_ == Kind::Cancelled ? "cancelled" : text_; }

    friend bool operator==(const CloudError&, const CloudError&) = default;

private:
    CloudError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T> using CloudResult = std::expected<T, CloudError>;

} // namespace quarn_cloud::error

namespace quarn_cloud {
using error::CloudError;
using error::CloudResult;
} // namespace quarn_cloud
