// Readers of the adapter and training records meet damaged and hostile input: they must refuse
// it with an error, never crash, and whatever they accept must write a document that reads back
// as the same record.
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/training.hpp"

#include "json_mutator.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace records_mutation_test {

namespace {

using namespace quarn_contract;
using quarn_json::from_text;
using quarn_json::from_value;
using quarn_json::to_text;
using quarn_json::to_value;

constexpr int kRounds = 1500;

struct Tally {
    int accepted = 0;
    int refused = 0;
};

template <class T> void expect_round_trip(const T& first, std::string_view origin) {
    auto again = from_value<T>(to_value(first));
    ASSERT_OK(again) << origin;
    EXPECT_TRUE(*again == first) << origin;
    auto from_txt = from_text<T>(to_text(first));
    ASSERT_OK(from_txt) << origin;
    EXPECT_TRUE(*from_txt == first) << origin;
}

template <class T> Tally mutate_and_read(std::string_view seed_text, std::uint64_t seed) {
    Tally tally;
    quarn_test::JsonMutator m(seed);
    const auto seed_value = quarn_json::parse(seed_text);
    EXPECT_TRUE(seed_value) << seed_text;
    EXPECT_TRUE(from_text<T>(seed_text)) << seed_text;
    for (int i = 0; i < kRounds; ++i) {
        const std::string text = m.mutate_text(seed_text);
        if (auto r = from_text<T>(text)) {
            ++tally.accepted;
            expect_round_trip(*r, text);
        } else {
            ++tally.refused;
            EXPECT_FALSE(r.error().message.empty());
        }
        const quarn_json::Value v = m.mutate_value(*seed_value);
        if (auto r = from_value<T>(v)) {
            ++tally.accepted;
            expect_round_trip(*r, quarn_json::to_string(v));
        } else {
            ++tally.refused;
        }
    }
    return tally;
}

const char* kRecord =
    R"({"id":"peft-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","format":"peft",)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bytes":150,)"
    R"("importedAt":1700000000000,"files":[{"name":"adapter_model.safetensors","sha256":"b","bytes":100},)"
    R"({"name":"adapter_config.json","sha256":"c","bytes":50}],"displayName":"Warm","sourceUrl":"https://x",)"
    R"("origin":"yours","trainingId":"local-1","visibility":"private","trainingVersion":2,"acknowledgedAt":1})";

const char* kOffer =
    R"({"id":"o","name":"N","maker":"m","description":"d","tags":["a"],"format":"safetensors","bytes":5,)"
    R"("sourceUrl":"https://x","sourceRevision":"r","claimedLicense":"MIT","terms":"t","claimedBaseModel":"b",)"
    R"("compatibility":"unverified","rights":"unknown","requiresRiskAcknowledgement":true,"installable":true,)"
    R"("availabilityNote":"n","trigger":"t","defaultScale":0.8,"lane":"experimental"})";

const char* kJob =
    R"({"id":"tj-1","name":"warm","trainingId":"tr-1","version":3,"categories":["texture","groove"],)"
    R"("visibility":"community","folder":{"trackCount":9,"totalDurationSec":1800.5},)"
    R"("consent":{"publicUploadAcknowledgedAt":5,"rightsAttestedAt":5},)"
    R"("stages":[{"name":"scan","status":"done","percent":100,"startedAt":1,"finishedAt":2},)"
    R"({"name":"train-groove","status":"failed","percent":12.5,"detail":"d","error":"e"}],)"
    R"("artifacts":[{"category":"groove","fileName":"g","bytes":7,"sha256":"s"}],"status":"failed",)"
    R"("serverStatus":"pending","error":"boom","advanced":{"rank":16,"optimizer":"adamw","offloadEncoder":true},)"
    R"("profiles":{"groove":{"tier":"t","rank":8,"optimizer":"o","precision":"p"}},"createdAt":1,"updatedAt":2})";

const char* kStart =
    R"({"folderToken":"f","name":"warm","trainingId":"local-1","version":1,"categories":["groove"],)"
    R"("publicUploadAcknowledged":false,"rightsAttested":true,"advanced":{"epochs":10,"precision":"bf16"}})";

TEST(RecordReaders, SurviveMutatedInputAndRoundTripWhatTheyAccept) {
    std::uint64_t seed = 20240601;
    const Tally tallies[] = {
        mutate_and_read<adapters::ImportedAdapterRecord>(kRecord, seed++),
        mutate_and_read<adapters::AdapterImportDetails>(kRecord, seed++),
        mutate_and_read<adapters::AdapterOffer>(kOffer, seed++),
        mutate_and_read<training::TrainingJobView>(kJob, seed++),
        mutate_and_read<training::TrainingStartInput>(kStart, seed++),
        mutate_and_read<training::TrainingAdvancedSettings>(
            R"({"rank":16,"learningRate":0.0001,"gradientCheckpointing":false})", seed++),
        mutate_and_read<training::TrainingResolvedProfile>(
            R"({"tier":"t","rank":8,"optimizer":"o","precision":"p"})", seed++),
    };
    // the mutations reach both outcomes for every reader, so neither path goes untested
    for (const auto& t : tallies) {
        EXPECT_GT(t.accepted, 0);
        EXPECT_GT(t.refused, kRounds / 4);
    }
}

} // namespace

} // namespace records_mutation_test
