#include "quarn_core/host/library.hpp"

#include "quarn_core/host/desktop.hpp"

#include "quarn_library/external_analysis_library.hpp"
#include "quarn_library/sections/supervisor.hpp"

#include <cstdlib>

namespace quarn_core::host::library {

fs::path tracks_root(const fs::path& data_folder) {
    return quarn_library::service::choose_tracks_root(data_folder, std::getenv("QUARN_TRACKS_DIR"));
}

LibraryBundle open(const fs::path& data_folder, bool sibling_setup,
                   const options::HostServices& services, boost::asio::any_io_executor executor,
                   quarn_sidecar::log::Log log) {
    LibraryBundle bundle;
    bundle.analysis =
        services.track_analysis ? services.track_analysis : seams::no_track_analysis();
    bundle.processors = slots::make_slot<seams::ProcessorHost>();
    bundle.stems = slots::make_slot<seams::StemService>();
    auto sections = quarn_library::sections::supervisor::TrackSections::with_mir_analyzer(executor);
    auto host = std::make_shared<desktop::Desktop>(bundle.processors, bundle.stems, services.media,
                                                   std::move(executor));
    bundle.library = quarn_library::service::Library::open(
        tracks_root(data_folder), std::move(host), bundle.analysis, services.media.level_meter,
        log.sink(), services.media.level_feed);
    bundle.library->with_sections(std::move(sections));
    // The store of handed-back analyses is always there, so the library channels can list what
    // earlier runs kept and a deletion drops a track's folder, whether or not sibling
    // applications are set up this time. A sibling setup may bring its own store instead.
    quarn_library::external_analysis_library::with_external_analysis(
        *bundle.library,
        std::make_shared<quarn_library::external_analysis::ExternalAnalysisStore>(
            quarn_library::external_analysis::ExternalAnalysisStore::for_profile(data_folder)));
    if (sibling_setup && services.external_analyses)
        if (auto store = services.external_analyses(data_folder))
            bundle.library->with_external_analysis(std::move(store));
    return bundle;
}

} // namespace quarn_core::host::library
