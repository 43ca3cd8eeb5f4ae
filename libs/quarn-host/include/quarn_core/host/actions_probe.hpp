#pragma once
// The engine actions self-test: send the engine a 6-second clip with a request to extend it by
// 4 seconds, poll the job, measure what comes back, and keep the verdict and both clips under the
// heavy-data root. The engine-protocol helpers here (clip, request, multipart body, job id, WAV
// carving) are the small part of the first-generation engine client that the test needs.
#include "quarn_contract/engine_actions.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_core::host::actions_probe {

using quarn_contract::engine_actions::EngineActionsProbeEvidence;

// An engine error: a code for callers and a message for people.
struct EngineError {
    std::string code;
    std::string message;

    // Wraps another error's text.
    static EngineError other(std::string text) { return {"other", std::move(text)}; }
    static EngineError transport(const quarn_sidecar::transport::TransportError& e) {
        return {"transport", e.display()};
    }
    const std::string& display() const noexcept { return message; }
    bool operator==(const EngineError&) const = default;
};

inline constexpr double kSourceSec = 6;
inline constexpr double kRequestedExtendSec = 4;
inline constexpr double kExpectedSec = 10;
inline constexpr double kToleranceSec = 1.5;
inline constexpr std::chrono::milliseconds kPollInterval{1'000};
inline constexpr std::int64_t kDeadlineMs = 600'000;
inline constexpr std::string_view kBoundary = "quarn-actions-probe-3c1f9a";

// Wall time and sleeping, so that a test can run the 10-minute deadline in no time.
class ProbeClock {
public:
    virtual ~ProbeClock() = default;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t now_ms() const = 0;
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds ms) = 0;
};

class SystemClock final : public ProbeClock {
public:
    // 0 before the epoch.
    std::int64_t now_ms() const override;
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds ms) override;
};

// A 16-bit PCM stereo WAV at 48,000 Hz of the given length (a quiet tone).
std::string pcm16_stereo_wav(double seconds);
// The clip the test sends: 6 seconds.
std::string probe_source_wav();
// The repaint-extend request: keep the 6-second source, fill 6 s to 10 s.
quarn_json::Value probe_request_json();

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string content_type;
    std::string_view body;
};
struct FormData {
    std::string content_type; // "multipart/form-data; boundary=…"
    std::string body;
};
// A multipart/form-data body with the boundary kBoundary.
FormData multipart_form_data(std::span<const FormPart> parts);

// The reply's "id" as text; missing, null or empty: "no_job_id".
std::expected<std::string, EngineError> parse_job_id(const quarn_json::Value& reply);
// "failed" or "cancelled", in any case.
bool is_terminal_failure(std::string_view status);

struct CarvedWav {
    std::string bytes;
    double duration_sec = 0;
};
// The first RIFF/WAVE file inside a (multipart) reply and its length; none: "no_audio".
std::expected<CarvedWav, EngineError> carve_wav(std::string_view reply);

// "engine-actions-probe.json" and the folder "engine-actions-probe" under a root.
class FsProbeStore {
public:
    enum class Media { Source, Result };
    explicit FsProbeStore(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path evidence_path() const;
    std::filesystem::path media_path(Media media) const;
    // The two clips, then the evidence (indented), each written atomically; blocking. The first
    // failure is the error.
    std::expected<void, std::string> persist(const EngineActionsProbeEvidence& evidence,
                                             std::string_view source,
                                             std::string_view result) const;

private:
    std::filesystem::path root_;
};

// The bounds of each exchange with the engine: an engine that keeps sending, or sends one byte
// now and then, fails the test instead of filling memory or holding it for ever.
inline constexpr std::uint64_t kReplyCap = 1 << 20;      // job replies and states (JSON)
inline constexpr std::uint64_t kResultCap = 64ull << 20; // the result: seconds of audio
inline constexpr std::chrono::milliseconds kExchangeLimit{120'000};

struct ProbeLimits {
    std::uint64_t reply_bytes = kReplyCap;
    std::uint64_t result_bytes = kResultCap;
    // Each exchange, and never past the test's own deadline.
    std::chrono::milliseconds exchange = kExchangeLimit;
};

struct ActionsProbeDeps {
    std::string engine_id;
    std::optional<std::string> engine_version;
    quarn_sidecar::transport::BoundTransport engine;
    std::shared_ptr<ProbeClock> clock;
    FsProbeStore store;
    ProbeLimits limits = {};
};

// Runs the test once. Failures store nothing; a verdict (passed or not) is stored and returned.
boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
run_actions_probe(ActionsProbeDeps deps);

} // namespace quarn_core::host::actions_probe
