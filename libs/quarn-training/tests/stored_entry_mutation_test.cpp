// Stored training entries come back from disk after crashes, edits and other program versions.
// The check and the reader must refuse what they cannot take without crashing; an entry they
// accept must survive being rewritten (it passes the check and reads as the same job again);
// and no refusal may quote the claim token.
#include "quarn_training/store_keys.hpp"

#include "json_mutator.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace stored_entry_mutation_test {

namespace {

using namespace quarn_training::store_keys;

constexpr int kRounds = 3000;
const std::string kToken = "ct_0a1b2c3d4e5f60718293a4b5c6d7e8f9aabbccddeeff0011";

std::string seed_entry() {
    return R"({"id":"tj-1","name":"warm","trainingId":"tr-1","version":3,"claimToken":")" + kToken +
           R"(","categories":["texture","groove"],"visibility":"community",)"
           R"("folder":{"trackCount":9,"totalDurationSec":1800.5},)"
           R"("consent":{"publicUploadAcknowledgedAt":5,"rightsAttestedAt":5},)"
           R"("stages":[{"name":"scan","status":"done","percent":100,"startedAt":1,"finishedAt":2},)"
           R"({"name":"train-groove","status":"failed","percent":12.5,"error":"e"}],)"
           R"("artifacts":[{"category":"groove","fileName":"g","bytes":7,"sha256":"s"}],"status":"failed",)"
           R"("advanced":{"rank":16,"optimizer":"adamw"},"createdAt":1,"updatedAt":2,"folderPath":"/f",)"
           R"("scratchDir":"/s","vramTotalMb":null,"profiles":{"groove":{"tier":"t","rank":8,)"
           R"("optimizer":"o","precision":"p"}},"error":"boom","uploadedParts":{"p1":[1,2.5]},)"
           R"("serverStatus":"pending","unknownLater":true})";
}

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

struct Tally {
    int accepted = 0;
    int refused = 0;
};

void check_one(const quarn_json::Value& entry, std::string_view origin, Tally& tally) {
    if (!entry_passes_check(entry)) {
        ++tally.refused;
        return;
    }
    auto record = quarn_json::from_value<TrainingJobRecord>(entry);
    if (!record) {
        ++tally.refused;
        // a token in its own place is never quoted by a refusal
        const std::string text = quarn_json::to_string(entry);
        if (count(text, kToken) == 1 &&
            text.find("\"claimToken\":\"" + kToken + "\"") != std::string::npos) {
            EXPECT_EQ(record.error().display().find(kToken), std::string::npos) << origin;
        }
        return;
    }
    ++tally.accepted;
    auto view = quarn_json::from_value<quarn_contract::training::TrainingJobView>(entry);
    ASSERT_TRUE(view) << origin;
    EXPECT_TRUE(*view == record->view) << origin;

    quarn_json::Object rewritten = entry.get_object();
    overlay(rewritten, *record);
    const quarn_json::Value as_written(rewritten);
    EXPECT_TRUE(entry_passes_check(as_written)) << origin;
    // through the text form; integers are written exactly (a writer that turns every number into
    // a double first would change integers beyond 2^53, and could make them unreadable)
    auto again = quarn_json::from_text<TrainingJobRecord>(
        quarn_json::to_string(as_written, quarn_json::WriteOptions{2}));
    ASSERT_OK(again) << origin;
    // a token the file held is read but never written back
    TrainingJobRecord expected = *record;
    expected.claim_token = {};
    EXPECT_TRUE(*again == expected) << origin;
    const std::string text = quarn_json::to_string(entry);
    if (count(text, kToken) == 1 &&
        text.find("\"claimToken\":\"" + kToken + "\"") != std::string::npos) {
        EXPECT_EQ(quarn_json::to_string(as_written).find(kToken), std::string::npos) << origin;
    }
}

TEST(StoredTrainingEntry, SurvivesMutatedEntries) {
    quarn_test::JsonMutator m(55001);
    const std::string seed = seed_entry();
    const auto seed_value = *quarn_json::parse(seed);
    Tally tally;
    check_one(seed_value, seed, tally);
    ASSERT_EQ(tally.accepted, 1);
    for (int i = 0; i < kRounds; ++i) {
        const std::string text = m.mutate_text(seed);
        if (auto parsed = quarn_json::parse(text)) {
            check_one(*parsed, text, tally);
        } else {
            ++tally.refused;
            EXPECT_EQ(parsed.error().display().find(kToken), std::string::npos) << text;
        }
        const auto v = m.mutate_value(seed_value);
        check_one(v, quarn_json::to_string(v), tally);
    }
    EXPECT_GT(tally.accepted, kRounds / 20);
    EXPECT_GT(tally.refused, kRounds / 2);
}

} // namespace

} // namespace stored_entry_mutation_test
