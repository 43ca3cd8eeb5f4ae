#include "quarn_contract/generation_queue.hpp"

#include "quarn_test/expected.hpp"
#include "record_support.hpp"

#include <gtest/gtest.h>

namespace generation_queue_test {

namespace {

using namespace quarn_contract::generation_queue;
using quarn_contract::engine::JobStatus;
using record_test::from_json;
using record_test::rewritten;
using record_test::value_error;

constexpr const char* kEntry =
    R"({"id":"e1","request":{"prompt":"p","durationSec":30,"preset":"q"},"status":"pending","createdAt":1,"updatedAt":2})";

// A document with one entry whose member `key` holds `value`.
std::string doc_with(std::string_view key, std::string_view value) {
    auto entry = record_test::parsed(kEntry);
    entry.as_object()[key] = record_test::parsed(value);
    return std::string(R"({"version":2,"paused":false,"entries":[)") +
           quarn_json::to_string(entry) + "]}";
}

// The same, with `key` appended as text (the value may hold a repeated key).
std::string doc_adding(std::string_view key, std::string_view value) {
    std::string entry(kEntry);
    entry.pop_back();
    return std::string(R"({"version":2,"paused":false,"entries":[)") + entry + ",\"" +
           std::string(key) + "\":" + std::string(value) + "}]}";
}

TEST(QueueDocument, EmptyDocumentRoundTrips) {
    EXPECT_EQ(rewritten<QueueDocument>(R"({"version":2,"paused":false,"entries":[]})"),
              R"({"version":2,"paused":false,"entries":[]})");
    EXPECT_EQ(rewritten<QueueDocument>(
                  R"({"note":1,"version":3,"paused":true,"pauseReason":null,"entries":[]})"),
              R"({"version":3,"paused":true,"entries":[]})");
    EXPECT_EQ(
        rewritten<QueueDocument>(R"({"version":2,"paused":true,"pauseReason":"","entries":[]})"),
        R"({"version":2,"paused":true,"pauseReason":"","entries":[]})");
}

TEST(QueueDocument, EntriesKeepEveryMemberTheyName) {
    const std::string full =
        R"({"id":"e","request":{"kind":"derive","x":[1.5]},"status":"done","createdAt":-1,"updatedAt":9223372036854775807,"startedAt":3,"finishedAt":4,"jobId":"j","job":{"status":"done","progress":1,"generationProgress":{"a":1}},"error":{"code":"c","message":"m"},"comparison":{"groupId":"g","blindLabel":"B","revealed":true,"internalBlueprint":"bp"},"target":{"pluginId":"p","version":"1.0.0","protocol":2,"descriptorHash":"h"}})";
    EXPECT_EQ(rewritten<QueueEntry>(full), full);
    // a minimal entry has exactly five keys; a null request is a request
    EXPECT_EQ(
        rewritten<QueueEntry>(
            R"({"id":"e","request":null,"status":"interrupted","createdAt":1,"updatedAt":2,"startedAt":null,"jobId":null,"job":null,"comparison":null,"target":null,"extra":1})"),
        R"({"id":"e","request":null,"status":"interrupted","createdAt":1,"updatedAt":2})");
    // comparison and target from their array forms
    auto e = from_json<QueueEntry>(
        R"({"id":"e","request":1,"status":"running","createdAt":1,"updatedAt":2,"comparison":["g","A",false],"target":["p","1",1]})");
    ASSERT_OK(e);
    EXPECT_EQ(e->comparison, (QueueComparison{"g", BlindLabel::A, false, std::nullopt}));
    EXPECT_EQ(e->target, (QueueTarget{"p", "1", 1, std::nullopt}));
}

TEST(QueueDocument, DamagedJobOrErrorCostsOnlyThatMember) {
    const char* damaged[] = {R"("broken")",
                             "17",
                             "[]",
                             "true",
                             R"({"status":"running","progress":0})",
                             R"({"status":"done"})",
                             R"({"status":"done","progress":1,"status":"lm"})"};
    for (const char* v : damaged) {
        for (const char* key : {"job", "error"}) {
            for (bool text : {false, true}) {
                const std::string doc = doc_adding(key, v);
                const bool repeated = std::string_view(v).find("\"lm\"") != std::string_view::npos;
                if (!text && repeated) continue; // a parsed value cannot hold the repeated key
                auto d = text ? quarn_json::from_text<QueueDocument>(doc)
                              : from_json<QueueDocument>(doc);
                ASSERT_OK(d) << doc;
                ASSERT_EQ(d->entries.size(), 1u);
                EXPECT_FALSE(d->entries[0].job) << doc;
                EXPECT_FALSE(d->entries[0].error) << doc;
                EXPECT_EQ(d->entries[0].id, "e1");
                EXPECT_EQ(d->entries[0].created_at, 1);
            }
        }
    }
    // a good job state is kept
    auto d = from_json<QueueDocument>(doc_with("job", R"({"status":"lm","progress":0.5})"));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->entries[0].job);
    EXPECT_EQ(d->entries[0].job->status, JobStatus::Lm);
    // the reading after a damaged member goes on where it should
    auto after = quarn_json::from_text<QueueEntry>(
        R"({"job":{"status":"x","progress":[1,{"a":2}]},"id":"e","request":{},"status":"done","createdAt":1,"updatedAt":2})");
    ASSERT_OK(after);
    EXPECT_EQ(after->status, QueueEntryStatus::Done);
    // broken JSON inside "job" is still a broken document
    EXPECT_EQ(record_test::text_error<QueueEntry>(R"({"job":{"status":})"),
              "expected value at line 1 column 18");
}

TEST(QueueDocument, EverythingElseIsStrict) {
    struct Case {
        std::string doc;
        const char* error;
    } cases[] = {
        {doc_with("comparison", R"({"groupId":"g","blindLabel":"C","revealed":false})"),
         "unknown variant `C`, expected `A` or `B`"},
        {doc_with("comparison", R"({"groupId":"g","blindLabel":"a","revealed":false})"),
         "unknown variant `a`, expected `A` or `B`"},
        {doc_with("comparison", R"({"groupId":"g","blindLabel":"A"})"), "missing field `revealed`"},
        {doc_with("comparison", R"(["g"])"),
         "invalid length 1, expected struct QueueComparison with 4 elements"},
        {doc_with("target", R"({"pluginId":"p","version":"1","protocol":256})"),
         "invalid value: integer `256`, expected u8"},
        {doc_with("target", R"({"pluginId":"p","version":"1","protocol":2.0})"),
         "invalid type: floating point `2.0`, expected u8"},
        {doc_with("target", "[]"), "invalid length 0, expected struct QueueTarget with 4 elements"},
        {doc_with("target", R"("p")"), "invalid type: string \"p\", expected struct QueueTarget"},
        {doc_with("status", R"("Pending")"),
         "unknown variant `Pending`, expected one of `pending`, `running`, `done`, `failed`, "
         "`cancelled`, `interrupted`"},
        {doc_with("createdAt", "12.5"), "invalid type: floating point `12.5`, expected i64"},
        {doc_with("updatedAt", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {doc_with("startedAt", R"("1")"), "invalid type: string \"1\", expected i64"},
        {doc_with("jobId", "1"), "invalid type: integer `1`, expected a string"},
        {R"({"version":2,"paused":false,"entries":[{"id":"e","status":"done","createdAt":1,"updatedAt":2}]})",
         "missing field `request`"},
        {R"({"version":2,"paused":false,"entries":[{"id":"e","request":1,"status":"done","createdAt":1}]})",
         "missing field `updatedAt`"},
        {R"({"version":2,"paused":false,"entries":[["e",null,"done",1]]})",
         "invalid length 4, expected struct QueueEntry with 12 elements"},
        {R"({"version":2,"paused":false,"entries":[1]})",
         "invalid type: integer `1`, expected struct QueueEntry"},
        {R"({"version":256,"paused":false,"entries":[]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"version":-1,"paused":false,"entries":[]})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"version":"2","paused":false,"entries":[]})",
         "invalid type: string \"2\", expected u8"},
        {R"({"version":2,"paused":0,"entries":[]})",
         "invalid type: integer `0`, expected a boolean"},
        {R"({"version":2,"paused":false})", "missing field `entries`"},
        {R"([2,false])", "invalid length 3, expected struct QueueDocument with 4 elements"},
        {R"(null)", "invalid type: unit value, expected struct QueueDocument"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error<QueueDocument>(c.doc), c.error) << c.doc;
    // the array form of the whole document reads
    auto arr = from_json<QueueDocument>(R"([2,true,"why",[]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->pause_reason, "why");
}

TEST(QueueInsert, PlainInsertsCopyTheTargetPerRequest) {
    std::vector<quarn_contract::engine::GenerateRequest> requests(3);
    requests[0].prompt = "a";
    requests[1].prompt = "b";
    const QueueTarget target{"p", "1.0.0", 2, "h"};
    auto with = plain_inserts(requests, target);
    ASSERT_EQ(with.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(with[i].request.generation());
        EXPECT_EQ(*with[i].request.generation(), requests[i]);
        EXPECT_EQ(with[i].target, target);
        EXPECT_FALSE(with[i].comparison);
    }
    with[0].target->version = "2";
    EXPECT_EQ(with[1].target->version, "1.0.0");
    for (const auto& i : plain_inserts(requests, std::nullopt))
        EXPECT_FALSE(i.target);
    EXPECT_TRUE(plain_inserts({}, target).empty());
}

// A take's request is read into its record and written by the record's writer, with the
// renderer's numbers; what is not one stays the JSON it was, and a derived take's description
// stays JSON even when it would read as a request.
TEST(QueueRequest, ATakesRequestIsItsRecordAndEverythingElseStaysJson) {
    const QueueRequest take(record_test::parsed(
        R"({"prompt": "p", "durationSec": 15.0, "preset": "turbo", "config": {"bpm": 90.0},
            "note": 1.0})"));
    ASSERT_TRUE(take.generation());
    EXPECT_FALSE(take.json());
    EXPECT_EQ(take.generation()->prompt, "p");
    EXPECT_EQ(quarn_json::to_string(take.to_value()),
              R"({"prompt":"p","durationSec":15,"preset":"turbo","config":{"bpm":90},"note":1})");
    EXPECT_FALSE(take.is_derive());

    for (const char* kept : {R"({"prompt":"p","durationSec":1,"preset":"x","seed":-1})",
                             R"({"kind":"derive","x":[1.5]})", "null", "1", R"("text")"}) {
        const QueueRequest other(record_test::parsed(kept));
        ASSERT_TRUE(other.json()) << kept;
        EXPECT_FALSE(other.generation()) << kept;
        EXPECT_EQ(quarn_json::to_string(other.to_value()),
                  quarn_json::to_string(record_test::parsed(kept)));
    }
    EXPECT_TRUE(QueueRequest(record_test::parsed(R"({"kind":"derive","x":[1.5]})")).is_derive());
    EXPECT_FALSE(QueueRequest(record_test::parsed(R"({"kind":"Derive"})")).is_derive());

    const auto description = record_test::parsed(
        R"({"kind":"derive","operation":"cover","parentTrackId":"t","prompt":"p","preset":"x","durationSec":3})");
    const QueueRequest read(description);
    ASSERT_TRUE(read.generation());
    EXPECT_TRUE(read.is_derive()) << "a request whose kind is derive";
    const auto kept = QueueRequest::json_only(description);
    ASSERT_TRUE(kept.json());
    EXPECT_TRUE(kept.is_derive());
    EXPECT_EQ(quarn_json::to_string(kept.to_value()), quarn_json::to_string(description));
    EXPECT_EQ(quarn_json::to_string(QueueRequest().to_value()), "null");
}

TEST(QueueSnapshot, ShowsTheDocumentWithoutBlueprints) {
    EXPECT_EQ(quarn_json::to_text(QueueSnapshot::of(QueueDocument{}, std::nullopt)),
              R"({"version":1,"paused":false,"entries":[],"pendingCount":0})");

    auto doc = quarn_json::from_text<QueueDocument>(
        R"({"version":2,"paused":true,"pauseReason":"","entries":[
            {"id":"a","request":{},"status":"running","createdAt":1,"updatedAt":1,"comparison":{"groupId":"g","blindLabel":"A","revealed":false,"internalBlueprint":"secret"}},
            {"id":"b","request":{},"status":"pending","createdAt":1,"updatedAt":1,"target":{"pluginId":"p","version":"1","protocol":1}},
            {"id":"c","request":{},"status":"pending","createdAt":1,"updatedAt":1}]})");
    ASSERT_OK(doc);
    const auto snap = QueueSnapshot::of(*doc, std::string("a"));
    const std::string text = quarn_json::to_text(snap);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(
        text,
        R"({"version":1,"paused":true,"entries":[{"id":"a","request":{},"status":"running","createdAt":1,"updatedAt":1,"comparison":{"groupId":"g","blindLabel":"A","revealed":false}},{"id":"b","request":{},"status":"pending","createdAt":1,"updatedAt":1,"target":{"pluginId":"p","version":"1","protocol":1}},{"id":"c","request":{},"status":"pending","createdAt":1,"updatedAt":1}],"activeId":"a","pendingCount":2})");
    // the document keeps its blueprint
    EXPECT_EQ(doc->entries[0].comparison->internal_blueprint, "secret");
    doc->pause_reason = "engine changing";
    EXPECT_EQ(quarn_json::to_value(QueueSnapshot::of(*doc, std::nullopt)).at("pauseReason"),
              "engine changing");
}

} // namespace

} // namespace generation_queue_test
