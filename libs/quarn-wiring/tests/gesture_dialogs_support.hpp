#pragma once
// The dialog gestures over a real Core host: its track library on disk with small WAV takes (and
// the media services' WAV reader for imports), the real processor host (built-in detectors) in
// its slot, a stems service that reads the stem sets written on disk, and the gesture context the
// planners and finishers receive.
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/processors.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/dialogs.hpp"

#include "disk_stems.hpp"
#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/store.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/safetensors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_wiring_test::dialogs {

namespace fs = std::filesystem;
namespace gesture = quarn_core::wiring::gesture;
namespace seams = quarn_core::host::seams;

inline quarn_json::Value parse(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : quarn_json::Value(nullptr);
}

inline std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DialogFixture : public quarn_core::host::testing::HostFixture {
protected:
    quarn_core::wiring::deps::SliceDeps bundle() {
        return quarn_core::wiring::deps::SliceDeps::create(
            data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
            core.bus(), core.rt.executor());
    }

    // The runtime with the real processor host, the bundle with its track library, and the
    // gesture context over it; the real training service only `with_training`.
    void wire(bool with_training = false) {
        auto o = options();
        if (!with_training) o.services.training = nullptr;
        // The library's import reads WAV files through the media services' strict reader.
        o.services.media = quarn_core::host::media::services();
        auto starter = std::make_shared<quarn_core::host::processors::Starter>(rt.executor());
        o.services.processors = starter;
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtime = *made;
        runtimes.push_back(runtime);
        hosts.push_back(runtime->host());
        starter->bind(runtime->host(), runtime->queue());
        rt.sync([&] { return runtime->initialize_processors(); });
        deps = bundle().with_engines(*runtime);
        ASSERT_TRUE(deps.track_library);
        library_handle = deps.track_library;
        library = deps.track_library->library;
        ctx = gesture::Ctx::make(deps, gesture::system_clock());
    }

    // The adapters root of the fixture's storage.
    fs::path adapters_root() {
        const quarn_storage::storage::Storage storage(data());
        auto heavy = storage.heavy_data_root();
        EXPECT_TRUE(heavy);
        return heavy ? *heavy / "adapters" : fs::path();
    }

    // A context over a bundle without the track library.
    gesture::Ctx bare_ctx() { return gesture::Ctx::make(bundle(), gesture::system_clock()); }

    void with_stems() {
        stems_service = std::make_shared<DiskStems>(library);
        ASSERT_TRUE(deps.track_library->stems->offer(stems_service));
    }

    gesture::Planned plan(const std::string& channel, std::string_view args = "[]") {
        return plan_in(ctx, channel, args);
    }
    gesture::Planned plan_in(const gesture::Ctx& c, const std::string& channel,
                             std::string_view args) {
        auto array = parse(args).as_array();
        return rt.sync([&] { return gesture::dialogs::plan(c, channel, array); });
    }
    // The reply of a plan that answered at once, as JSON text.
    std::string reply_of(const gesture::Planned& planned) {
        const auto* reply = planned.as_reply();
        EXPECT_TRUE(reply) << "a gesture was planned";
        return reply ? text(reply->reply) : std::string();
    }
    // The dialog work of a planned gesture.
    gesture::dialogs::Work work_of(const gesture::Planned& planned) {
        const auto* g = planned.as_gesture();
        EXPECT_TRUE(g) << (planned.as_reply() ? text(planned.as_reply()->reply) : "");
        if (!g) return {};
        const auto* dialog = std::get_if<gesture::channels::Work::Dialog>(&g->work.value);
        EXPECT_TRUE(dialog);
        return dialog ? dialog->work : gesture::dialogs::Work{};
    }
    quarn_json::Value finish(gesture::dialogs::Work work, std::vector<std::string> paths) {
        return finish_in(ctx, std::move(work), std::move(paths));
    }
    quarn_json::Value finish_in(const gesture::Ctx& c, gesture::dialogs::Work work,
                                std::vector<std::string> paths) {
        return rt.sync([&] { return gesture::dialogs::finish(c, work, paths); });
    }

    // A generated stereo take of `seconds`; its id.
    std::string take(const std::string& prompt, double seconds = 0.25) {
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        std::vector<double> samples(frames * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3 * std::sin(static_cast<double>(i / 2) * 0.05);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = prompt;
        request.requested_duration_sec = seconds;
        auto saved = rt.sync(
            [&] { return library->add_generated_track(request, std::move(wav), *facts, {}); });
        EXPECT_TRUE(saved) << saved.error().display();
        return saved ? saved->id : std::string();
    }

    fs::path track_folder(const std::string& id) {
        auto record = rt.sync([&] { return library->known(id); });
        EXPECT_TRUE(record);
        auto storage = rt.sync([&] { return library->authorized_storage(*record); });
        EXPECT_TRUE(storage);
        return storage ? storage->storage.folder() : fs::path();
    }

    // A verified stem set in the track's folder with one WAV per role.
    void stem_set(const std::string& track_id, const std::string& set_id,
                  std::vector<std::string> roles, std::int64_t created_at = 1) {
        const auto folder = track_folder(track_id) / "stems" / set_id;
        fs::create_directories(folder);
        quarn_stems::promote::StemSetRecordV1 record;
        record.id = set_id;
        record.track_id = track_id;
        record.created_at = created_at;
        for (const auto& role : roles) {
            quarn_stems::promote::StemFileRecord file;
            file.role = *quarn_stems::promote::stem_role_from_str("stem." + role);
            file.file = role + ".wav";
            std::vector<double> samples(4800 * 2, 0.1);
            auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
            std::ofstream(folder / file.file, std::ios::binary)
                .write(reinterpret_cast<const char*>(wav.data()),
                       static_cast<std::streamsize>(wav.size()));
            record.files.push_back(file);
        }
        std::ofstream(folder / "set.v1.json")
            << quarn_json::to_string(quarn_stems::promote::stem_set_value(record));
    }

    CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    quarn_core::wiring::deps::SliceDeps deps = bundle();
    std::shared_ptr<const quarn_core::host::TrackLibrary> library_handle;
    std::shared_ptr<quarn_library::service::Library> library;
    std::shared_ptr<DiskStems> stems_service;
    gesture::Ctx ctx = bare_ctx();
};

} // namespace quarn_wiring_test::dialogs
