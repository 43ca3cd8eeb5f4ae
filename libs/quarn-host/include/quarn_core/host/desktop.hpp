#pragma once
// The library's host: where the track library touches analysis processors and stem separation.
// Both services start after the library; until their slots are filled every operation does
// nothing or answers empty, and no error of theirs reaches the library.
#include "quarn_core/host/seams.hpp"
#include "quarn_core/host/slots.hpp"

#include "quarn_library/service.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace quarn_core::host::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoTrash = "Core has no OS trash";

class Desktop final : public quarn_library::service::LibraryHost {
public:
    Desktop(slots::Slot<seams::ProcessorHost> processors, slots::Slot<seams::StemService> stems,
            seams::Media media, boost::asio::any_io_executor executor)
        : processors_(std::move(processors)), stems_(std::move(stems)), media_(std::move(media)),
          executor_(std::move(executor)) {}

    // Always refused: the Core has no system trash; the folder is not touched.
    boost::asio::awaitable<std::expected<void, quarn_library::error::IoError>>
    trash(fs::path folder) override;
    // The media library's strict reader; none without one.
    std::optional<quarn_contract::media::WavFacts>
    parse_wav(std::span<const std::byte> bytes) override;
    // The track's processor jobs, then its stem work, one after the other.
    boost::asio::awaitable<void> cancel_track_work(std::string id) override;
    // Schedules the track's default analyses on a detached task; returns at once.
    void track_added(std::string id) override;
    std::optional<quarn_contract::processors::DetectedTrackFacts>
    detected_facts(std::string_view id) override;
    std::map<std::string, quarn_contract::processors::DetectedTrackFacts>
    detected_facts_by_track() override;
    std::vector<quarn_contract::processors::ProcessorResultRecord>
    processor_results(std::string_view id) override;
    // The views of the track's jobs, in store order.
    std::vector<quarn_contract::processors::ProcessorJobView>
    processor_jobs(std::string_view id) override;
    // The ids of the list with at least one valid stem set; one entry per id.
    boost::asio::awaitable<std::set<std::string>>
    tracks_with_stems(std::vector<std::string> ids) override;

private:
    slots::Slot<seams::ProcessorHost> processors_;
    slots::Slot<seams::StemService> stems_;
    seams::Media media_;
    boost::asio::any_io_executor executor_;
};

} // namespace quarn_core::host::desktop
