#pragma once
// The tracks of the listing tests: three ids, the evidence of a take, and a fixture that sets a
// track's tags in the library's document.
#include "quarn_library/provenance.hpp"
#include "support.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace listing_test {

using namespace quarn_library;
using namespace quarn_library::testing;
using json::Json;

inline const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
inline const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
inline const std::string kC = "01hf7yat00cccccccccccccccc";

inline Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

inline provenance::GenerationEvidenceInput evidence() {
    provenance::GenerationEvidenceInput e;
    e.job_id = "job";
    e.engine = {"vx.quarn.engine.test", std::nullopt};
    e.request = parsed(R"({"prompt":"p","durationSec":10,"preset":"default"})");
    e.resolved_synth_text = R"({"seed":4})";
    e.started_at = 1;
    e.finished_at = 2;
    return e;
}

struct ListingFixture : TracksFixture {
    void set_tags(const std::string& id, std::vector<std::string> tags) {
        auto s = run_awaitable(library->store());
        auto changed = run_awaitable(s->mutate<error::Unit>(
            [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
                for (auto& t : doc.tracks)
                    if (t.id == id) t.tags = tags;
                return store::Change<error::Unit>{};
            }));
        ASSERT_TRUE(changed);
    }
};

} // namespace listing_test
