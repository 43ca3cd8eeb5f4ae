#pragma once
// The one take sink of both engine drivers: each act is the Core host's saving operation of the
// same name (`add_generated`, `add_derived`, `save_generation`, `prompt_used`), the preview and
// the taking back are the track library's own.
#include "quarn_engine_api/take_sink.hpp"

#include <memory>

namespace quarn_core::host {

class CoreHost;

// Holds the host weakly: the drivers live in the registry, which the host's queue owns. Once the
// host is gone every act fails with "the track library is not available" (taking back does
// nothing).
class HostTakeSink final : public quarn_engine_api::take_sink::TakeSink {
public:
    explicit HostTakeSink(const std::shared_ptr<CoreHost>& host) : host_(host) {}

    quarn_engine_api::take_sink::SinkAsync<std::string>
    add_take(quarn_engine_api::take_sink::Take take) override;
    quarn_engine_api::take_sink::SinkAsync<void>
    save_preview(std::string track_id, quarn_engine_api::take_sink::Bytes wav) override;
    quarn_engine_api::take_sink::SinkAsync<void>
    save_evidence(std::string track_id,
                  quarn_engine_api::take_sink::EngineGenerationEvidence evidence) override;
    boost::asio::awaitable<void> discard(std::string track_id) override;
    quarn_engine_api::take_sink::SinkAsync<void> record_prompt(std::string prompt) override;

private:
    std::weak_ptr<CoreHost> host_;
};

} // namespace quarn_core::host
