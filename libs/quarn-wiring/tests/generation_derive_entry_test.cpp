// The pieces of a derived take's answer: the settled entry's outcome and final progress, and each
// dispatch error's code and text.
#include "generation_derive_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace generation_derive_test {
namespace {

TEST(DeriveEntry, TheSettledEntryGivesTheOutcomeAndTheFinalProgress) {
    using quarn_contract::engine::JobError;
    using quarn_contract::engine::JobResult;
    using quarn_contract::engine::JobState;
    using quarn_contract::generation_queue::QueueEntry;
    using Status = quarn_contract::generation_queue::QueueEntryStatus;
    auto entry = [](Status status, std::optional<std::string> track,
                    std::optional<std::pair<std::string, std::string>> error) {
        QueueEntry e;
        e.id = "e1";
        e.status = status;
        if (track) {
            JobState job;
            job.result = JobResult{*track, "wav", {}, {}};
            e.job = job;
        }
        if (error) e.error = JobError{error->first, error->second, {}};
        return e;
    };
    const auto base =
        quarn_contract::generation_derive::DeriveProgress::started("e1", "cover", "vx.tone");
    const std::string head = R"({"jobId":"e1","operation":"cover","engineId":"vx.tone",)";
    struct Case {
        std::optional<QueueEntry> settled;
        std::string progress;
    };
    const std::vector<Case> cases{
        {entry(Status::Done, "t9", std::nullopt), head + R"("status":"done","trackId":"t9"})"},
        {entry(Status::Cancelled, std::nullopt, std::nullopt), head + R"("status":"cancelled"})"},
        {entry(Status::Failed, std::nullopt, std::pair{"job_cancelled", "generation stopped"}),
         head + R"("status":"cancelled"})"},
        {entry(Status::Failed, std::nullopt, std::pair{"bad_outputs", "the mix is missing"}),
         head + R"("status":"failed","code":"bad_outputs","message":"the mix is missing"})"},
        {entry(Status::Done, std::nullopt, std::nullopt),
         head + R"("status":"failed","code":"engine_error",)"
                R"("message":"the derived take ended without a result"})"},
        {std::nullopt, head + R"("status":"failed","code":"interrupted",)"
                              R"("message":"the derived take left the queue unfinished"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(generation_derive::progress_record(
                      base, derive_started::outcome(c.settled)))),
                  c.progress);
    // The started record itself, unchanged.
    EXPECT_EQ(quarn_json::to_string(
                  quarn_json::to_value(generation_derive::progress_record(base, std::nullopt))),
              head + R"("status":"started"})");
    // A failure other than the engine's is reported with the code "failed".
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(generation_derive::progress_record(
                  base, derive_started::Outcome(std::unexpected(DeriveDispatchError::Busy{}))))),
              head +
                  R"("status":"failed","code":"failed",)"
                  R"("message":"the queue is full or the engine is changing; try again later"})");
}

TEST(DeriveEntry, EachDispatchErrorIsAnsweredWithItsCodeAndText) {
    using quarn_contract::generation_derive::DeriveRefusal;
    using quarn_contract::generation_derive::DeriveRefusalCode;
    const std::vector<std::pair<DeriveDispatchError, std::string>> cases{
        {DeriveDispatchError::Refused{DeriveRefusal{DeriveRefusalCode::NoEngine, "none here"}},
         R"({"code":"no_engine","message":"none here"})"},
        {DeriveDispatchError::Busy{},
         R"({"code":"busy","message":"the queue is full or the engine is changing; try again later"})"},
        {DeriveDispatchError::ParentMissing{},
         R"({"code":"parent_missing","message":"the parent take is no longer in the library"})"},
        {DeriveDispatchError::ParentMismatch{},
         R"({"code":"parent_mismatch","message":"the parent take's audio changed since this was planned"})"},
        {DeriveDispatchError::Unsupported{},
         R"({"code":"unsupported","message":"this host cannot run derived takes"})"},
        {quarn_core::host::derive_dispatch::engine_error("bad_recipe", "recipe unreadable"),
         R"({"code":"engine_error","message":"recipe unreadable"})"},
        {DeriveDispatchError::Stopped{},
         R"({"code":"engine_error","message":"the derived take was stopped"})"},
    };
    for (const auto& [error, answer] : cases)
        EXPECT_EQ(quarn_json::to_text(generation_derive::refusal(error)), answer);
}

} // namespace
} // namespace generation_derive_test
