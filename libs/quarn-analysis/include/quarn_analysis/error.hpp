#pragma once
// The error of every fallible analysis operation: the file could not be read, its contents could
// not be decoded, or the audio is of a kind the decoder does not take.
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_analysis {

class AnalysisError {
public:
    enum class Kind { Io, Decode, Unsupported };

    static AnalysisError io(std::error_code code) { return AnalysisError(Kind::Io, {}, code); }
    static AnalysisError decode(std::string message) {
        return AnalysisError(Kind::Decode, std::move(message), {});
    }
    static AnalysisError unsupported(std::string message) {
        return AnalysisError(Kind::Unsupported, std::move(message), {});
    }

    Kind kind() const noexcept { return kind_; }
    // The decoder's text (Decode, Unsupported) or the system's text (Io).
    std::string message() const { return kind_ == Kind::Io ? code_.message() : message_; }
    const std::error_code& code() const noexcept { return code_; }
    // "io: ...", "decode: ...", "unsupported audio: ...".
    std::string display() const;

    bool operator==(const AnalysisError&) const = default;

private:
    AnalysisError(Kind k, std::string m, std::error_code c)
        : kind_(k), message_(std::move(m)), code_(c) {}
    Kind kind_;
    std::string message_;
    std::error_code code_;
};

template <class T> using Result = std::expected<T, AnalysisError>;

} // namespace quarn_analysis
