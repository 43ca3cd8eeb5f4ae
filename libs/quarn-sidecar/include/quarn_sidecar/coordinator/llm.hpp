#pragma once
// One hold of the local text model on the GPU; ending it (explicitly or by destruction) leaves
// the local model as an idle owner for five minutes.
#include <atomic>
#include <memory>

namespace quarn_sidecar::coordinator {

struct Inner;

namespace llm {

inline constexpr std::int64_t kIdleMillis = 300000;

class [[nodiscard]] LlmHold {
public:
    explicit LlmHold(std::shared_ptr<Inner> coordinator);
    LlmHold(LlmHold&& other) noexcept;
    LlmHold& operator=(LlmHold&& other) noexcept;
    LlmHold(const LlmHold&) = delete;
    LlmHold& operator=(const LlmHold&) = delete;
    ~LlmHold() { end(); }

    // Ends the hold once; later calls do nothing.
    void end() noexcept;

private:
    std::shared_ptr<Inner> coordinator_;
    std::atomic<bool> released_{false};
};

} // namespace llm
} // namespace quarn_sidecar::coordinator
