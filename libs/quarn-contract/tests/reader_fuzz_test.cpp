// Mutation test over the generation records' readers: damaged documents must never crash a
// reader, and whatever a reader accepts must be written as a document that reads back the same.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_actions.hpp"
#include "quarn_contract/engine_v2/control.hpp"
#include "quarn_contract/generation_cover.hpp"
#include "quarn_contract/generation_extend.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_contract/generation_repaint.hpp"
#include "quarn_contract/persona.hpp"
#include "quarn_contract/persona_request.hpp"
#include "quarn_contract/recipe.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace reader_fuzz_test {

namespace {

using namespace quarn_contract;

// Pieces that make damaged JSON interesting: structure, escapes, odd numbers, broken UTF-8.
constexpr std::array<std::string_view, 26> kTokens{"{",
                                                   "}",
                                                   "[",
                                                   "]",
                                                   ",",
                                                   ":",
                                                   "\"",
                                                   "\\",
                                                   "null",
                                                   "true",
                                                   "false",
                                                   "-0",
                                                   "1e308",
                                                   "1e400",
                                                   "18446744073709551616",
                                                   "-9223372036854775809",
                                                   "1.5",
                                                   "4294967296",
                                                   "\"\\ud800\"",
                                                   "\"\\u0000\"",
                                                   "\xff",
                                                   "\xc3",
                                                   "{\"a\":1,\"a\":2}",
                                                   "[[[[[[",
                                                   "\"lm\"",
                                                   "{\"synth\":null}"};

// Values that may stand anywhere in a well-formed document.
quarn_json::Value random_leaf(std::mt19937_64& rng) {
    switch (rng() % 10) {
    case 0:
        return nullptr;
    case 1:
        return rng() % 2 == 0;
    case 2:
        return static_cast<std::uint64_t>(rng() % 5);
    case 3:
        return -static_cast<std::int64_t>(rng() % 5) - 1;
    case 4:
        return static_cast<double>(rng() % 1000) / 8.0;
    case 5:
        return std::numeric_limits<std::uint64_t>::max();
    case 6:
        return quarn_json::Array{};
    case 7:
        return quarn_json::Object{};
    case 8:
        return "lm";
    default:
        return "\u00e9\n\"x";
    }
}

// A well-formed variant of the document: one member or element replaced, removed or added.
std::string mutate_value(const std::string& doc, std::mt19937_64& rng) {
    auto v = quarn_json::parse(doc);
    if (!v) return doc;
    quarn_json::Value* at = &*v;
    // walk down a random path
    for (int depth = 0; depth < 6; ++depth) {
        if (at->is_object() && !at->as_object().empty() && rng() % 3 != 0) {
            auto& o = at->as_object();
            at = &(o.begin() + static_cast<std::ptrdiff_t>(rng() % o.size()))->value();
        } else if (at->is_array() && !at->as_array().empty() && rng() % 3 != 0) {
            auto& a = at->as_array();
            at = &a[rng() % a.size()];
        } else {
            break;
        }
    }
    if (at->is_object() && rng() % 2 == 0) {
        auto& o = at->as_object();
        if (!o.empty() && rng() % 2 == 0)
            o.erase(o.begin() + static_cast<std::ptrdiff_t>(rng() % o.size()));
        else
            o[std::string(1, static_cast<char>('a' + rng() % 26))] = random_leaf(rng);
    } else if (at->is_array() && rng() % 2 == 0) {
        at->as_array().push_back(random_leaf(rng));
    } else {
        *at = random_leaf(rng);
    }
    return quarn_json::to_string(*v);
}

std::string mutate(const std::string& doc, std::mt19937_64& rng) {
    if (rng() % 2 == 0) return mutate_value(doc, rng);
    std::string s = doc;
    const int edits = rng() % 4 == 0 ? 2 : 1;
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
        case 0: // flip one byte
            if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng() & 0xFF);
            break;
        case 1: // insert a token
            s.insert(at, kTokens[rng() % kTokens.size()]);
            break;
        case 2: { // delete a short range
            if (at < s.size()) s.erase(at, 1 + rng() % 8);
            break;
        }
        case 3: { // repeat a short range (duplicate keys, nested copies)
            if (at < s.size()) {
                const std::string piece = s.substr(at, 1 + rng() % 24);
                s.insert(rng() % (s.size() + 1), piece);
            }
            break;
        }
        case 4: // truncate
            s.resize(at);
            break;
        default: { // replace a value-looking token by another token
            const std::size_t colon = s.find(':', at);
            if (colon != std::string::npos) {
                const std::size_t end = s.find_first_of(",}]", colon + 1);
                s.replace(colon + 1, (end == std::string::npos ? s.size() : end) - colon - 1,
                          kTokens[rng() % kTokens.size()]);
            }
        }
        }
    }
    return s;
}

// Reads T from text and from the parsed value; when a read succeeds, the written form must read
// back and be written again unchanged.
template <class T> void check_record(const std::string& text) {
    auto check_written = [&](const T& record) {
        const std::string written = quarn_json::to_text(record);
        auto back = quarn_json::from_text<T>(written);
        ASSERT_TRUE(back) << "input: " << text << "\nwritten: " << written
                          << "\nerror: " << back.error().display();
        EXPECT_EQ(quarn_json::to_text(*back), written) << "input: " << text;
    };
    if (auto r = quarn_json::from_text<T>(text)) check_written(*r);
    if (auto v = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins})) {
        if (auto r = quarn_json::from_value<T>(*v)) check_written(*r);
    }
}

// Readers that have no writer: only "does not crash, answers something".
template <class T> void check_read_only(const std::string& text) {
    auto r = quarn_json::from_text<T>(text);
    if (!r) {
        EXPECT_FALSE(r.error().message.empty());
    }
    if (auto v = quarn_json::parse(text)) (void)quarn_json::from_value<T>(*v);
}

void check_persona(const std::string& text) {
    auto p = persona::parse_persona(text);
    if (!p) {
        EXPECT_FALSE(p.error().display().empty());
        return;
    }
    const std::string compact = persona::to_compact_text(*p);
    auto again = persona::parse_persona(compact);
    ASSERT_OK(again) << text;
    EXPECT_EQ(*again, *p);
    auto pretty = persona::parse_persona(persona::to_pretty_text(*p));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, *p);
}

void check_recipe(const std::string& text) {
    auto r = recipe::parse_recipe(text);
    if (!r) return;
    auto again = recipe::parse_recipe(quarn_json::to_text(*r));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *r);
}

struct Target {
    const char* name;
    std::string seed;
    std::function<void(const std::string&)> check;
};

const std::string kRecipe =
    R"({"schema":1,"engine":"e","model":"m","seed":7,"prompt":"p","lyrics":"l","license":"x"})";

std::vector<Target> targets() {
    return {
        {"GenerateRequest",
         R"({"prompt":"p","lyrics":"l","durationSec":12.5,"seed":7,"preset":"q","config":{"bpm":120,"solver":"sde","lmSeed":3.0,"advanced":{"b":1,"a":true,"c":"x"},"z":[1,2.0]},"client":{"n":2}})",
         check_record<engine::GenerateRequest>},
        {"JobState",
         R"({"status":"done","progress":1,"result":{"trackId":"t","format":"wav","lyrics":"l"},"error":{"code":"c","message":"m","x":1},"generationProgress":{"p":0.5}})",
         check_record<engine::JobState>},
        {"QueueDocument",
         R"({"version":2,"paused":true,"pauseReason":"r","entries":[{"id":"e","request":{"prompt":"p"},"status":"running","createdAt":1,"updatedAt":2,"startedAt":3,"jobId":"j","job":{"status":"lm","progress":0.5},"error":{"code":"c","message":"m"},"comparison":{"groupId":"g","blindLabel":"A","revealed":false,"internalBlueprint":"b"},"target":{"pluginId":"p","version":"1","protocol":2,"descriptorHash":"h"}}]})",
         check_record<generation_queue::QueueDocument>},
        {"GenerationRecordV1",
         R"({"schema":1,"jobId":"j","request":{"prompt":"p"},"startedAt":1,"finishedAt":2.5,"engine":{"pluginId":"p","pluginVersion":null},"phases":[{"phase":"lm","startedAt":1,"finishedAt":2,"durationMs":1,"engineJobId":"x"}],"trace":[{"at":1,"event":"phase_started","phase":{"synth":null}}],"resolvedRecipes":[{"a":1,"b":true,"c":"s"}],"result":{"status":"done","trackId":"t","format":"wav"},"output":{"codec":"wav","sizeBytes":10,"audio":{"frames":1},"analysis":{"sourceSha256":"h","peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"audible"}}}})",
         check_record<generation_record::GenerationRecordV1>},
        {"EngineAdvancedControlV2",
         R"({"kind":"number","id":"g","label":"G","help":"h","min":1,"max":10,"default":7.5,"step":0.5})",
         check_record<engine_v2::control::EngineAdvancedControlV2>},
        {"EngineAdvancedControlV2 enum",
         R"({"id":"m","label":"M","kind":"enum","values":["a","b"],"default":"a"})",
         check_record<engine_v2::control::EngineAdvancedControlV2>},
        {"EngineActionsProbeEvidence",
         R"({"ranAt":1,"engineId":"e","engineVersion":"1","task":"repaint-extend","sourceSec":10,"requestedExtendSec":5,"outputSec":15,"toleranceSec":0.5,"elapsedMs":7,"passed":true,"mediaAvailable":true,"note":"n"})",
         check_record<engine_actions::EngineActionsProbeEvidence>},
        {"GenerationCoverRequest",
         R"({"sourceTrackId":"t","sourceSha256":"h","sourceDurationSec":10,"strength":0.5,"preset":"p","seed":1,"loose":true})",
         check_read_only<generation_cover::GenerationCoverRequest>},
        {"GenerationExtendRequest",
         R"({"sourceTrackId":"t","sourceSha256":"h","sourceDurationSec":10,"region":{"startSec":-1,"endSec":5},"preset":"p"})",
         check_read_only<generation_extend::GenerationExtendRequest>},
        {"PersonaCreateRequest",
         R"({"trackId":"t","name":"n","styleChips":["a"],"seedPolicy":"fixed","recipe":)" +
             kRecipe + "}",
         check_read_only<persona_request::PersonaCreateRequest>},
        {"PersonaV1",
         R"({"schema":1,"id":"i","name":"n","createdAt":-1,"sourceTrackId":"t","styleChips":[],"lora":{"packId":"p","version":"v"},"referenceClip":"c.wav","seedPolicy":"random","vocalDescription":"d","recipe":)" +
             kRecipe + R"(,"label":"keeps the feel, not a voice clone"})",
         check_persona},
        {"RecipeV1", kRecipe, check_recipe},
    };
}

TEST(ReaderFuzz, DamagedDocumentsNeverCrashAndAcceptedOnesReadBack) {
    std::mt19937_64 rng(0x5eed2024);
    for (const Target& t : targets()) {
        SCOPED_TRACE(t.name);
        t.check(t.seed); // the seed itself
        for (int i = 0; i < 2500; ++i) {
            t.check(mutate(t.seed, rng));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

} // namespace

} // namespace reader_fuzz_test
