#pragma once
// Opening the Core's one track library: the facade over "library.json" in the tracks root, its
// waveform and section analysis supervisors and its host seam, whose two late-bound slots
// (processor host, stem service) the Core host keeps and fills during the boot.
#include "quarn_core/host/options.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_library/service.hpp"
#include "quarn_sidecar/log.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace quarn_core::host::library {

namespace fs = std::filesystem;

struct LibraryBundle {
    std::shared_ptr<quarn_library::service::Library> library;
    std::shared_ptr<seams::TrackAnalysisService> analysis; // the one the facade holds
    slots::Slot<seams::ProcessorHost> processors;
    slots::Slot<seams::StemService> stems;
};

// The tracks root: QUARN_TRACKS_DIR when set and not empty, else "tracks" in the data folder.
fs::path tracks_root(const fs::path& data_folder);

// Reads and creates nothing on disk: the facade loads and recovers its document on first use.
// Only with a sibling-application setup does the library get the store of analyses handed in
// by sibling applications (when the services offer one). Cannot fail.
LibraryBundle open(const fs::path& data_folder, bool sibling_setup,
                   const options::HostServices& services, boost::asio::any_io_executor executor,
                   quarn_sidecar::log::Log log);

} // namespace quarn_core::host::library
