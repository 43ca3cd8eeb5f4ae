#pragma once
// Where an engine driver hands its finished takes. Every driver saves a take the same way: the
// audio becomes a new track (a derived take keeps the lineage its result record names), a preview
// may be stored beside it, the take's evidence becomes its generation record, and a take whose
// later step failed is taken back so that no track is left without its provenance. The prompt
// of a started take goes to the prompt history. The Core host implements the sink once over the
// track library; every failure is one text, passed on unchanged.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quarn_engine_api::take_sink {

using quarn_contract::engine::GenerateRequest;
using quarn_contract::generation_evidence::EngineGenerationEvidence;
using quarn_contract::generation_evidence::GenerationEngineIdentity;
using quarn_contract::media::WavFacts;

// A whole audio file as it is stored.
using Bytes = std::vector<std::byte>;
template <class T> using SinkAsync = boost::asio::awaitable<std::expected<T, std::string>>;

// A finished take's main output.
struct Take {
    std::string job_id;
    GenerateRequest request;
    Bytes wav;
    WavFacts facts; // of `wav`, read by the driver before the hand-over
    GenerationEngineIdentity engine;
    // The result record of a derived take (cover, extend, repaint), which names its lineage;
    // none for a new take.
    std::optional<quarn_json::Value> derive_result;
};

class TakeSink {
public:
    virtual ~TakeSink() = default;
    // The take as a new track; the track's id.
    virtual SinkAsync<std::string> add_take(Take take) = 0;
    // A preview of the take beside its track's audio.
    virtual SinkAsync<void> save_preview(std::string track_id, Bytes wav) = 0;
    // The take's evidence as the track's generation record.
    virtual SinkAsync<void> save_evidence(std::string track_id,
                                          EngineGenerationEvidence evidence) = 0;
    // Takes back a track whose later step failed; a failure to do so is only logged.
    virtual boost::asio::awaitable<void> discard(std::string track_id) = 0;
    // The prompt of a started take in the prompt history; a blank prompt is not recorded.
    virtual SinkAsync<void> record_prompt(std::string prompt) = 0;
};

} // namespace quarn_engine_api::take_sink
