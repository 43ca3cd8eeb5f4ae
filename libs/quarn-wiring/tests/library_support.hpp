#pragma once
// A Core server with the library channels over a real track library: the Core host's library in
// a temporary data folder, takes saved as small WAV files with their records in "library.json",
// the processor and stem doubles of the host tests booted so that detected facts and stem sets
// reach the channels.
#include "quarn_core/wiring/library.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarn_wiring_test {

namespace fs = std::filesystem;

class LibraryFixture : public quarn_core::host::testing::HostFixture {
protected:
    quarn_core::wiring::deps::SliceDeps bundle() {
        return quarn_core::wiring::deps::SliceDeps::create(
            data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
            core.bus(), core.rt.executor());
    }

    // The runtime (with the real waveform analysis when asked), its processor and stem hosts
    // booted, and the library channels registered.
    void wire(bool real_analysis = false) {
        auto o = options();
        if (real_analysis)
            o.services.track_analysis = quarn_core::host::media::track_analysis(rt.executor());
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtime = *made;
        runtimes.push_back(runtime);
        hosts.push_back(runtime->host());
        rt.sync([&] { return runtime->initialize_processors(); });
        rt.sync([&] { return runtime->initialize_stems(); });
        deps = bundle().with_engines(*runtime);
        ASSERT_TRUE(deps.track_library);
        library = deps.track_library->library;
        auto registered = quarn_core::wiring::library::register_from(core.registry(), deps);
        ASSERT_TRUE(registered) << registered.error().display();
    }

    // A generated take of 0.1 s; its id.
    std::string take(const std::string& prompt, std::optional<std::string> engine = {}) {
        std::vector<double> samples(4800 * 2, 0.25);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = prompt;
        request.requested_duration_sec = 0.1;
        quarn_library::service::EngineIdentity identity;
        identity.plugin_id = std::move(engine);
        auto saved = rt.sync([&] {
            return library->add_generated_track(request, std::move(wav), *facts, identity);
        });
        EXPECT_TRUE(saved) << saved.error().display();
        return saved ? saved->id : std::string();
    }

    // Changes the library document through its store, as another part of the Core would.
    void edit(std::function<void(quarn_library::store::LibraryData&)> change) {
        auto done = rt.sync([&] {
            auto apply = [&change](quarn_library::store::LibraryData& doc)
                -> quarn_library::error::Result<quarn_library::store::Change<bool>> {
                change(doc);
                return quarn_library::store::Change<bool>{true, true};
            };
            return library->raw_store().mutate<bool>(apply);
        });
        ASSERT_TRUE(done) << done.error().display();
    }
    void edit_track(const std::string& id,
                    std::function<void(quarn_library::store::TrackRecord&)> change) {
        edit([&](quarn_library::store::LibraryData& doc) {
            for (auto& t : doc.tracks)
                if (t.id == id) change(t);
        });
    }

    fs::path document() const { return library->tracks_root() / "library.json"; }
    std::string document_text() const { return quarn_test::read_file(document()); }
    fs::path audio_of(const std::string& id) const {
        return library->tracks_root() / id / "audio.wav";
    }

    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }
    // The stored record of a track, read back from the file.
    quarn_json::Object stored(const std::string& id) const {
        auto doc = quarn_json::parse(document_text());
        EXPECT_TRUE(doc);
        for (const auto& t : doc->as_object().at("tracks").as_array())
            if (t.as_object().at("id") == quarn_json::Value(id)) return t.as_object();
        ADD_FAILURE() << "no stored track " << id;
        return {};
    }
    // The call as the Core's registry runs it for a caller of the given kind.
    quarn_core::registry::DispatchOutcome dispatch_as(quarn_core::registry::CallerKind caller,
                                                      const std::string& channel,
                                                      const std::string& args) {
        quarn_core::registry::CallContext ctx;
        ctx.channel = channel;
        ctx.caller = caller;
        auto parsed = json(args);
        quarn_core::registry::Args values(parsed.as_array());
        return core.rt.run([&] { return core.registry().dispatch(ctx, values); });
    }

    CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    quarn_core::wiring::deps::SliceDeps deps = bundle();
    std::shared_ptr<quarn_library::service::Library> library;
};

// The ids of a list of rows, in order.
inline std::vector<std::string> ids_of(const quarn_json::Value& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows.as_array())
        out.emplace_back(r.as_object().at("id").as_string());
    return out;
}

} // namespace quarn_wiring_test
