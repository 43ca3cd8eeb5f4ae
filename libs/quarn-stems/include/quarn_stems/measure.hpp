#pragma once
// What promotion asks of the measurer: per stem file its levels, waveform envelope and audio
// facts, and a tempo or key estimate. The Core host implements it on the blocking pool.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/stems.hpp"
#include "quarn_stems/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quarn_stems::measure {

using quarn_contract::sdk_types::StemRole;

struct StemFileToMeasure {
    std::filesystem::path path; // inside the job's staging folder
    StemRole role = StemRole::Vocals;
    bool operator==(const StemFileToMeasure&) const = default;
};

struct StemMeasurement {
    std::optional<quarn_contract::stems::StemMeasuredBpm> bpm;
    std::optional<quarn_contract::stems::StemMeasuredKey> key;
    std::vector<double> peaks_min;
    std::vector<double> peaks_max;
    std::uint64_t frames = 0;
    double duration_sec = 0;
    double peak_db = 0;
    double rms_db = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;
    bool silent = false;
    StemRole role = StemRole::Vocals; // the role it was asked for
    bool operator==(const StemMeasurement&) const = default;
};

class StemMeasurer {
public:
    virtual ~StemMeasurer() = default;
    // One measurement per file, in the order given, or the failure of the whole list.
    virtual boost::asio::awaitable<error::StemResult<std::vector<StemMeasurement>>>
    measure(std::vector<StemFileToMeasure> files) = 0;
};

} // namespace quarn_stems::measure
