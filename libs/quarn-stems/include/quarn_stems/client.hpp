#pragma once
// The Core's side of one stem separator sidecar: health, start, state and cancel over the sidecar
// transport, each under a fixed time limit and a reply size cap, every failure a StemError with
// a fixed message.
#include "quarn_processor_api/transform.hpp"
#include "quarn_sidecar/transport.hpp"
#include "quarn_stems/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quarn_stems::client {

using error::StemError;
using error::StemResult;
using quarn_processor_api::transform::StemHealthV2;
using quarn_processor_api::transform::StemJobStateV2;
using quarn_processor_api::transform::StemSplitRequestV2;

inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kCancelTimeout{30'000};
// Replies are small documents; a larger body is a broken sidecar.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{1} << 20;

// Shared between tasks; each call is one independent request.
class StemSidecarClient {
public:
    virtual ~StemSidecarClient() = default;
    virtual boost::asio::awaitable<StemResult<StemHealthV2>> health() = 0;
    // Succeeds once the separator accepted the job.
    virtual boost::asio::awaitable<StemResult<void>> start(StemSplitRequestV2 request) = 0;
    virtual boost::asio::awaitable<StemResult<StemJobStateV2>> state(std::string job_id) = 0;
    // Succeeds once the separator acknowledged the cancel (a 2xx answer).
    virtual boost::asio::awaitable<StemResult<void>> cancel(std::string job_id) = 0;
};

class HttpStemSidecarClient final : public StemSidecarClient {
public:
    HttpStemSidecarClient(std::string plugin_id,
                          std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport);

    const std::string& plugin_id() const noexcept { return plugin_id_; }

    boost::asio::awaitable<StemResult<StemHealthV2>> health() override;
    boost::asio::awaitable<StemResult<void>> start(StemSplitRequestV2 request) override;
    boost::asio::awaitable<StemResult<StemJobStateV2>> state(std::string job_id) override;
    boost::asio::awaitable<StemResult<void>> cancel(std::string job_id) override;

private:
    boost::asio::awaitable<StemResult<quarn_sidecar::transport::TransportResponse>>
    send(quarn_sidecar::transport::TransportRequest request) const;

    std::string plugin_id_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

} // namespace quarn_stems::client
