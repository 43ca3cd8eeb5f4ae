#pragma once
// The engine actions self-test: one repaint job over a synthetic 6-second source with a region
// from 6 to 10 seconds, to learn whether this engine version really continues audio past its
// end. The verdict is stored next to the source and result audio so that both can be played.
#include "quarn_contract/engine_actions.hpp"
#include "quarn_engine_ace/transport.hpp"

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
#include <utility>
#include <vector>

namespace quarn_engine_ace::actions_probe {

using error::EngineError;
using quarn_contract::engine_actions::EngineActionsProbeEvidence;

inline constexpr double kSourceSec = 6;
inline constexpr double kRequestedExtendSec = 4;
inline constexpr double kExpectedSec = 10;
inline constexpr double kToleranceSec = 1.5;
inline constexpr std::uint64_t kPollIntervalMs = 1'000;
inline constexpr std::int64_t kDeadlineMs = 600'000;
inline constexpr std::string_view kBoundary = "quarn-actions-probe-3c1f9a";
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

struct MultipartPart {
    std::string field_name;
    std::string content_type;
    std::string_view bytes;
    std::optional<std::string> file_name;
};

quarn_json::Object probe_request_json();
// 1,152,044 bytes: six seconds of stereo 16-bit PCM at 48 kHz.
std::string probe_source_wav();
// (content type, body); the default boundary when none is given.
std::pair<std::string, std::string>
multipart_form_data(std::span<const MultipartPart> parts,
                    std::optional<std::string_view> boundary = std::nullopt);

class ProbeSink {
public:
    virtual ~ProbeSink() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>>
    persist(EngineActionsProbeEvidence evidence, std::string source, std::string result) = 0;
};

class ProbeLease {
public:
    virtual ~ProbeLease() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> release() = 0;
};

class ActionsProbeOperationDeps {
public:
    virtual ~ActionsProbeOperationDeps() = default;
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ProbeLease>, EngineError>>
    begin_mutation() = 0;
    virtual std::optional<std::string> engine_id() const = 0;
    virtual std::optional<std::string> engine_version(std::string_view engine_id) const = 0;
    virtual boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
    run(std::string engine_id, std::optional<std::string> version) = 0;
};

// "engine-actions-probe.json" and the folder "engine-actions-probe" under a root.
class FsProbeStore final : public ProbeSink {
public:
    // Sweeps what a persist that died left beside the evidence and its audio.
    explicit FsProbeStore(std::filesystem::path root);

    // false: the source audio, true: the result audio.
    std::filesystem::path media_path(bool result) const;
    std::filesystem::path evidence_path() const;
    // Source, result, then the evidence (indented by two), each replaced atomically; the first
    // failure stops and is answered as the path and the system error.
    boost::asio::awaitable<std::expected<void, std::string>>
    persist(EngineActionsProbeEvidence evidence, std::string source, std::string result) override;
    // None unless the file is a repaint-extend verdict; "mediaAvailable" recomputed.
    boost::asio::awaitable<std::optional<EngineActionsProbeEvidence>> read_evidence() const;
    std::optional<EngineActionsProbeEvidence> read_evidence_blocking() const;

private:
    std::filesystem::path root_;
};

struct ActionsProbeDeps {
    std::string plugin_id;
    std::optional<std::string> installed_version;
    transport::EngineSidecar sidecar;
    std::shared_ptr<transport::Clock> clock;
    std::shared_ptr<ProbeSink> sink;
    ProbeLimits limits = {};
};

boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
run_actions_probe(ActionsProbeDeps deps);
boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
run_actions_probe_with_lease(ActionsProbeOperationDeps& deps);

// Replaces the file through a temporary sibling; the temporary is removed on failure.
boost::asio::awaitable<std::expected<void, std::string>> atomic_write(std::filesystem::path path,
                                                                      std::string bytes);

} // namespace quarn_engine_ace::actions_probe
