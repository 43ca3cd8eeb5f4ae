#pragma once
// A real Core server over the Core host's own track library on disk, for the library channel
// tests: takes are saved as generated WAV files through the facade (quarn-jobs' library
// fixture), and the channels are called over HTTP (or dispatched with an agent caller, to see a
// handler's own refusal).
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_jobs_test/library_fixture.hpp"
#include "wiring_support.hpp"

#include "quarn_library/service.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_wiring_test {

namespace fs = std::filesystem;

// A JSON string literal of the text.
inline std::string jstr(std::string_view text) {
    return quarn_json::to_string(quarn_json::Value(quarn_json::String(text)));
}

class LibraryChannels : public quarn_jobs_test::LibraryJobs {
protected:
    using Registration = std::function<std::expected<void, quarn_core::registry::RegistryError>(
        quarn_core::registry::Registry&, const quarn_core::wiring::deps::SliceDeps&)>;

    quarn_core::wiring::deps::SliceDeps bundle() {
        return quarn_core::wiring::deps::SliceDeps::create(
            data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
            core.bus(), core.rt.executor());
    }

    // The bundle with the Core host's track library, and the channels of `registration` on the
    // server's registry.
    void wire(const Registration& registration) {
        runtime = make_runtime();
        auto d = bundle().with_engines(*runtime);
        ASSERT_TRUE(d.track_library);
        library = d.track_library->library;
        auto ok = registration(core.registry(), d);
        ASSERT_TRUE(ok) << ok.error().display();
    }

    fs::path root() const { return library->tracks_root(); }

    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }

    // The call as the registry runs it for a caller that came with the agent token.
    quarn_json::Value dispatch_as_agent(const std::string& channel, const std::string& args) {
        quarn_core::registry::CallContext ctx;
        ctx.channel = channel;
        ctx.caller = quarn_core::registry::CallerKind::Agent;
        auto parsed = json(args);
        quarn_core::registry::Args call_args(parsed.as_array());
        auto outcome = rt.sync([&] { return core.registry().dispatch(ctx, call_args); });
        if (const auto* error = std::get_if<quarn_core::registry::HandlerError>(&outcome))
            return json(R"({"ok":false,"error":)" + jstr(error->message) + "}");
        if (const auto* value = std::get_if<quarn_json::Value>(&outcome)) {
            quarn_json::Object o;
            o.emplace("ok", true);
            o.emplace("data", *value);
            return quarn_json::Value(std::move(o));
        }
        return json(R"({"ok":false,"error":"unknown channel"})");
    }

    // Changes one stored track record.
    void edit_track(const std::string& id,
                    std::function<void(quarn_library::store::TrackRecord&)> change) {
        auto store = rt.sync([&] { return library->store(); });
        auto done = rt.sync([&] {
            return store->touch(id, [&](quarn_library::store::TrackRecord& r) {
                change(r);
                return true;
            });
        });
        ASSERT_TRUE(done) << done.error().display();
    }

    void trash(const std::string& id) {
        auto done = rt.sync([&] { return library->trash_track(id); });
        ASSERT_TRUE(done) << done.error().display();
    }

    void delete_for_good(const std::string& id) {
        auto done = rt.sync([&] { return library->delete_track(id); });
        ASSERT_TRUE(done) << done.error().display();
    }

    CoreServer core;
};

} // namespace quarn_wiring_test
