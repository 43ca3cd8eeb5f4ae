#include "quarn_core/host/library.hpp"

#include "quarn_core/host/desktop.hpp"

#include <cstdlib>

namespace quarn_core::host::library {

namespace {

// The library's events into the host's log.
class LibraryLog final : public quarn_library::log::LogSink {
public:
    explicit LibraryLog(quarn_sidecar::log::Log log) : log_(std::move(log)) {}
    void event(quarn_library::log::LogLevel level, std::string_view target,
               std::string_view message, const quarn_library::log::Fields& fields) override {
        log_.event(to_level(level), target, message, fields);
    }

private:
    static quarn_sidecar::log::Level to_level(quarn_library::log::LogLevel level) {
        using L = quarn_library::log::LogLevel;
        using S = quarn_sidecar::log::Level;
        switch (level) {
        case L::Error: return S::Error;
        case L::Warn: return S::Warn;
        case L::Info: return S::Info;
        default: return S::Debug;
        }
    }
    quarn_sidecar::log::Log log_;
};

} // namespace

fs::path tracks_root(const fs::path& data_folder) {
    return quarn_library::service::choose_tracks_root(data_folder, std::getenv("QUARN_TRACKS_DIR"));
}

LibraryBundle open(const fs::path& data_folder, bool sibling_setup,
                   const options::HostServices& services, boost::asio::any_io_executor executor,
                   quarn_sidecar::log::Log log) {
    LibraryBundle bundle;
    bundle.analysis = services.track_analysis ? services.track_analysis : seams::no_track_analysis();
    bundle.processors = slots::make_slot<seams::ProcessorHost>();
    bundle.stems = slots::make_slot<seams::StemService>();
    auto host = std::make_shared<desktop::Desktop>(bundle.processors, bundle.stems, services.media,
                                                   std::move(executor));
    bundle.library = quarn_library::service::Library::open(
        tracks_root(data_folder), std::move(host), bundle.analysis, services.media.level_meter,
        std::make_shared<LibraryLog>(std::move(log)));
    if (sibling_setup && services.external_analyses)
        if (auto store = services.external_analyses(data_folder))
            bundle.library->with_external_analysis(std::move(store));
    return bundle;
}

} // namespace quarn_core::host::library
