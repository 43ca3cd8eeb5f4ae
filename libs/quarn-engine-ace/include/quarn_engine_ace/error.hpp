#pragma once
// The one failure value of the first-generation engine driver: a fixed snake_case code for
// callers and a sentence for people. Shown as the sentence alone.
#include <string>
#include <utility>

namespace quarn_engine_ace::error {

struct EngineError {
    std::string code;
    std::string message;

    EngineError() = default;
    EngineError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
    // Code "engine_error".
    static EngineError other(std::string message) { return {"engine_error", std::move(message)}; }

    const std::string& display() const noexcept { return message; }
    bool operator==(const EngineError&) const = default;
};

} // namespace quarn_engine_ace::error
