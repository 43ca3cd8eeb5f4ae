// The small shared pieces of training: the error's texts, graphics memory in whole megabytes,
// the dataset row in the report, private names and the styles a private training adds.
#include "quarn_training/error.hpp"
#include "quarn_training/names.hpp"
#include "quarn_training/preflight/facts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace training_names_test {

namespace {

using namespace quarn_contract::training;
using quarn_training::error::TrainingError;
namespace names = quarn_training::names;
namespace facts = quarn_training::preflight::facts;

TEST(TrainingError, DisplaysItsOwnTextWithNothingInFront) {
    namespace tr = quarn_sidecar::transport;
    struct Case {
        TrainingError error;
        std::string text;
    } cases[] = {
        {TrainingError::msg("unknown training job tj-1"), "unknown training job tj-1"},
        {TrainingError::cancelled(), "the training stage was cancelled"},
        {TrainingError::rejected("name is reserved"), "name is reserved"},
        {TrainingError::no_consent(),
         "this training has no recorded public-upload consent, so nothing was uploaded"},
        {TrainingError::io(std::make_error_code(std::errc::permission_denied)),
         std::make_error_code(std::errc::permission_denied).message()},
        {TrainingError::transport(tr::TransportError(tr::TransportError::Timeout{})),
         "The operation was aborted due to timeout"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.text);
    // a rejection is told apart by its kind, not its text
    EXPECT_TRUE(TrainingError::rejected("x").is<TrainingError::Rejected>());
    EXPECT_FALSE(TrainingError::msg("x").is<TrainingError::Rejected>());
    EXPECT_TRUE(TrainingError::transport(tr::TransportError(tr::TransportError::Aborted{}))
                    .is<TrainingError::Message>());
}

TEST(TrainingPreflightFacts, WholeMegabytes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> in;
        std::optional<std::uint64_t> out;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {8191.9, 8191},
        {0.0, 0},
        {-0.0, 0},
        {-1.0, std::nullopt},
        {-0.5, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::nan(""), std::nullopt},
        {18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
        {1e30, std::numeric_limits<std::uint64_t>::max()},
        {9007199254740993.0, 9007199254740992},
    };
    for (const auto& c : cases)
        EXPECT_EQ(facts::whole_mb(c.in), c.out) << (c.in ? *c.in : -999);
}

TEST(TrainingPreflightFacts, TheDatasetRowFollowsTheMachineRows) {
    auto machine = TrainingPreflightReport::from_rows(
        {PreflightRow::make(PreflightRowId::Gpu, PreflightStatus::Fail, "no GPU")}, 7);
    ASSERT_FALSE(machine.ok);
    EXPECT_EQ(facts::with_dataset_row(machine, std::nullopt), machine);
    const auto with = facts::with_dataset_row(machine, 0);
    ASSERT_EQ(with.rows.size(), 2u);
    EXPECT_EQ(with.rows[1].id, PreflightRowId::Dataset);
    EXPECT_EQ(with.rows[1].status, PreflightStatus::Warn);
    EXPECT_TRUE(with.rows[1].detail.starts_with("0 tracks")) << with.rows[1].detail;
    EXPECT_FALSE(with.ok);
    EXPECT_EQ(with.generated_at, 7);
    // a passing report stays passing with a warning row
    auto passing = TrainingPreflightReport::from_rows({}, 7);
    EXPECT_TRUE(facts::with_dataset_row(passing, 3).ok);
}

TEST(TrainingNames, PrivateNameCheck) {
    const std::vector<std::string> trainings{"lofi-keys"};
    const std::vector<std::string> library{"warm-tape (groove)", "dusty (drums)", "Plain"};
    struct Case {
        const char* name;
        const char* refusal; // nullptr: available
    } cases[] = {
        {"ab", kTrainingNameRule.data()},
        {"-warm", kTrainingNameRule.data()},
        {"Warm", kTrainingNameRule.data()},
        {"lofi-keys", kNameInUse.data()},
        {"warm-tape", kNameInUse.data()},
        {"dusty", nullptr},
        {"plain", nullptr},
        {"new-style", nullptr},
        {"9lives", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = names::check_private_name(c.name, trainings, library);
        EXPECT_EQ(r.visibility, TrainingVisibility::Private) << c.name;
        if (c.refusal) {
            EXPECT_FALSE(r.available) << c.name;
            EXPECT_EQ(r.message, c.refusal) << c.name;
            EXPECT_FALSE(r.training_id) << c.name;
            EXPECT_FALSE(r.version) << c.name;
        } else {
            EXPECT_TRUE(r.available) << c.name;
            EXPECT_FALSE(r.message) << c.name;
            EXPECT_EQ(r.version, 1u) << c.name;
            ASSERT_TRUE(r.training_id) << c.name;
            EXPECT_EQ(r.training_id->size(), 6u + 16u);
            EXPECT_TRUE(r.training_id->starts_with("local-"));
            EXPECT_EQ(r.training_id->find_first_not_of("0123456789abcdef", 6), std::string::npos);
        }
    }
    const auto a = names::check_private_name("new-style", trainings, library);
    const auto b = names::check_private_name("new-style", trainings, library);
    EXPECT_NE(a.training_id, b.training_id);
}

TEST(TrainingNames, APrivateTrainingAddsOneStylePerArtifact) {
    quarn_training::store_keys::TrainingJobRecord r;
    r.view.name = "warm-tape";
    r.view.training_id = "local-00112233aabbccdd";
    r.view.version = 3;
    r.scratch_dir = "/data/training/tj-1";
    r.view.artifacts = {{TrainingCategory::Texture, "adapter_texture.safetensors", 10, "a"}};

    auto one = names::private_imports(r, 1234);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].disclosure.details.display_name, "warm-tape");
    EXPECT_EQ(one[0].path, "/data/training/tj-1/output/adapter_texture.safetensors");

    r.view.artifacts.push_back({TrainingCategory::Groove, "adapter_groove.safetensors", 11, "b"});
    auto two = names::private_imports(r, 1234);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].disclosure.details.display_name, "warm-tape (texture)");
    EXPECT_EQ(two[1].disclosure.details.display_name, "warm-tape (groove)");
    EXPECT_EQ(two[1].path, "/data/training/tj-1/output/adapter_groove.safetensors");
    const auto& d = two[1].disclosure;
    EXPECT_EQ(d.acknowledged_at, 1234);
    EXPECT_EQ(d.details.claimed_base_model, "ACE-Step 1.5");
    EXPECT_EQ(d.details.origin, quarn_contract::adapters::AdapterOrigin::Yours);
    EXPECT_EQ(d.details.visibility, quarn_contract::adapters::AdapterVisibility::Private);
    EXPECT_EQ(d.details.training_id, "local-00112233aabbccdd");
    EXPECT_EQ(d.details.training_version, 3u);
    for (auto absent : {d.details.source_offer_id, d.details.source_url, d.details.source_revision,
                        d.details.claimed_license, d.details.terms})
        EXPECT_FALSE(absent);
    // the names a finished training adds are the ones the name check refuses
    std::vector<std::string> library;
    for (const auto& i : two)
        library.push_back(i.disclosure.details.display_name);
    EXPECT_FALSE(names::check_private_name("warm-tape", {}, library).available);
}

} // namespace

} // namespace training_names_test
