#pragma once
// The library's stores over one temporary folder, with a take in it: the fixture of the
// durability tables.
#include "support.hpp"

#include "quarn_library/external_analysis.hpp"
#include "quarn_library/personas.hpp"
#include "quarn_library/track_attachments.hpp"

#include <string>

namespace store_durability_test {

using namespace quarn_library;
using namespace quarn_library::testing;

inline const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";

// The library's stores over one temporary folder, with a take in it.
struct StoresFixture : TracksFixture {
    personas::store::PersonaStore personas{root / "personas", log, [] { return 1700000000000; }};
    external_analysis::ExternalAnalysisStore external =
        external_analysis::ExternalAnalysisStore::for_profile(dir / "data");
    track_attachments::TrackAttachmentStore attachments =
        track_attachments::TrackAttachmentStore::for_profile(dir / "profile");
    std::string id; // what a case's preparation made

    std::string make_persona() {
        personas::PersonaDraft d;
        d.name = "Night";
        d.source_track_id = kA;
        d.recipe.engine = "vx.quarn.engine.acestep";
        d.recipe.model = "turbo";
        d.recipe.seed = 42;
        d.recipe.prompt = "dream pop";
        d.clip_source = root / kA / "audio.wav";
        auto made = run_awaitable(personas.create_from_take(d));
        EXPECT_TRUE(made) << made.error().display();
        return made ? made->id : std::string();
    }
};

} // namespace store_durability_test
