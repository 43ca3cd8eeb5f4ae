// The fake engines' takes as the program hears them. A take asked for a key and a tempo, made by
// either fake engine from the request the Core's own drivers send, is found in that key and at
// that tempo by the music analysis and by the built-in detectors that give a track its badges. A
// repaint or an extend made by the second-generation engine keeps every frame of the source
// outside its section byte for byte and makes the section anew; a cover follows its strength.
#include "ace_engine.hpp"
#include "engine_v2.hpp"
#include "tone.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_engine_ace/protocol.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_processors/builtin/decode.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

namespace fake_engines_test {

namespace {

namespace fs = std::filesystem;
using quarn_json::Object;
using quarn_json::Value;

Object object_of(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v && v->is_object()) << text;
    return v && v->is_object() ? v->get_object() : Object{};
}

std::string percent(std::string_view id) {
    std::string out;
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            constexpr char hex[] = "0123456789ABCDEF";
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// The second-generation engine's mix for `recipe`, its source (a whole WAV) in `source` when it
// has one; empty with a failure when the job failed.
std::string v2_take(const fs::path& dir, Object recipe, const std::string& source = {}) {
    static const bool on = fake_engine_v2::set_option("--engine-v2", "unused.json");
    EXPECT_TRUE(on);
    static int n = 0;
    const fs::path staging = dir / ("job-" + std::to_string(++n));
    fs::create_directories(staging);
    Object body;
    body["recipe"] = std::move(recipe);
    body["staging"] = staging.string();
    if (!source.empty()) {
        quarn_test::write_file(staging / "inputs" / "source.wav", source);
        body["inputs"] = quarn_json::Array{Value(
            Object{{"role", "source"}, {"path", (staging / "inputs" / "source.wav").string()}})};
    }
    const auto submitted = fake_engine_v2::answer("POST", "/v2/jobs", quarn_json::to_string(body));
    EXPECT_TRUE(submitted && submitted->status == 200);
    if (!submitted) return {};
    const std::string id(object_of(submitted->body).at("jobId").as_string());
    for (int poll = 0; poll < 4; ++poll) {
        const auto state = fake_engine_v2::answer("GET", "/v2/jobs/" + percent(id), "");
        const auto s = object_of(state->body);
        if (s.at("status") == Value("done")) return quarn_test::read_file(staging / "mix.wav");
        if (s.at("status") == Value("error")) {
            ADD_FAILURE() << "the job failed: " << state->body;
            return {};
        }
    }
    ADD_FAILURE() << "the job did not end";
    return {};
}

Object generate_recipe(double seconds, std::uint32_t seed, std::string prompt, Object common) {
    return Object{{"protocolVersion", 2},          {"operation", "music.generate"},
                  {"profileId", "studio"},         {"prompt", std::move(prompt)},
                  {"inputs", quarn_json::Array{}}, {"targetDurationSec", seconds},
                  {"common", std::move(common)},   {"seed", seed}};
}

// The first-generation engine's take for `request`, through the bodies the Core's driver sends:
// the sketch, then the synthesis of the sketch it gave back.
std::string ace_take(const quarn_contract::engine::GenerateRequest& request) {
    fake_ace::AceEngine engine("audible", "");
    const auto result_of = [&](const std::string& reply) {
        const auto id = quarn_engine_ace::protocol::parse_job_id(Value(object_of(reply)));
        EXPECT_TRUE(id);
        const std::string job = "/job?id=" + percent(id.value_or(""));
        EXPECT_TRUE(engine.handle("GET", job, "", "")); // one poll before the result is ready
        const auto result = engine.handle("GET", job + "&result=1", "", "");
        EXPECT_TRUE(result && result->status == 200);
        return result ? result->body : std::string();
    };
    const auto lm =
        engine.handle("POST", "/lm", "application/json",
                      quarn_json::to_string(quarn_engine_ace::protocol::lm_body(request)));
    EXPECT_TRUE(lm);
    const std::string sketch = result_of(lm->body);
    auto bodies = quarn_engine_ace::protocol::synth_body(
        sketch, quarn_engine_ace::protocol::kOutputFormat, &request);
    EXPECT_TRUE(bodies);
    quarn_json::Array batch;
    for (auto& b : bodies.value_or(std::vector<Object>{}))
        batch.push_back(Value(std::move(b)));
    const auto synth =
        engine.handle("POST", "/synth", "application/json", quarn_json::to_string(Value(batch)));
    EXPECT_TRUE(synth);
    auto wav = quarn_engine_ace::protocol::carve_wav(result_of(synth->body));
    EXPECT_TRUE(wav);
    return wav ? wav->bytes : std::string();
}

struct Heard {
    double bpm = 0;
    std::string key; // "A minor"
    double dsp_bpm = 0;
    std::string dsp_key;
};

// What the music analysis and the built-in Quarn DSP detectors find in the file.
Heard heard(const fs::path& dir, const std::string& wav) {
    static int n = 0;
    const fs::path file = dir / ("heard-" + std::to_string(++n) + ".wav");
    quarn_test::write_file(file, wav);
    Heard h;
    const auto doc = quarn_analysis::analyze::analyze(file, "t");
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().display());
    if (doc) {
        h.bpm = doc->tempo.bpm;
        h.key = std::string(quarn_json::tag_of(doc->key.key)) + " " +
                std::string(quarn_json::tag_of(doc->key.scale));
    }
    using quarn_contract::sdk_types::ProcessorAnalysisCapability;
    namespace builtin = quarn_processors::builtin;
    const auto mono = builtin::decode::decode_wav_mono(file.string());
    EXPECT_TRUE(mono);
    if (!mono) return h;
    for (const auto capability :
         {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect}) {
        const auto value = builtin::detect::run_builtin_detector(
            "vx.quarn.builtin.dsp", capability, mono->samples, builtin::decode::kRate);
        EXPECT_TRUE(value) << (value ? "" : value.error().display());
        if (!value) continue;
        if (const auto* bpm =
                std::get_if<quarn_contract::sdk_types::BpmDetectionValueV1>(&value->value))
            h.dsp_bpm = bpm->bpm;
        if (const auto* key =
                std::get_if<quarn_contract::sdk_types::KeyDetectionValueV1>(&value->value))
            h.dsp_key = std::string(quarn_json::tag_of(key->pitch_class)) + " " +
                        std::string(quarn_json::tag_of(key->mode));
    }
    return h;
}

// Whether the root of `made` is none of the tones of `source`'s triad, so that a measure of one
// tone tells the two apart.
bool apart(const fake_tone::Voice& source, const fake_tone::Voice& made) {
    for (const double tone :
         {source.root_hz(), source.root_hz() / 2, source.third_hz(), source.fifth_hz()})
        if (std::abs(std::log2(made.root_hz() / tone)) < 1.0 / 24) return false;
    return true;
}

struct Asked {
    const char* keyscale;
    double bpm;
    const char* key; // as the analysis names it
};

constexpr Asked kAsked[] = {
    {"A minor", 60, "A minor"},   {"F# major", 100, "F# major"}, {"C major", 120, "C major"},
    {"Eb minor", 90, "D# minor"}, {"bb MAJOR", 140, "A# major"}, {"Em", 75, "E minor"},
};

TEST(FakeEngineTakes, EitherEngineSoundsTheKeyAndTempoAsked) {
    quarn_test::TempDir dir;
    const std::pair<const char*, std::function<std::string(const Asked&)>> engines[] = {
        {"the second-generation engine",
         [&](const Asked& a) {
             return v2_take(dir.path(),
                            generate_recipe(24, 7, "demo porch blues",
                                            Object{{"bpm", a.bpm}, {"keyscale", a.keyscale}}));
         }},
        {"the first-generation engine",
         [](const Asked& a) {
             quarn_contract::engine::GenerateRequest request;
             request.prompt = "demo porch blues";
             request.duration_sec = quarn_json::Finite::or_zero(24);
             request.seed = 3;
             request.preset = "turbo-validated";
             quarn_contract::engine::GenerateConfig config;
             config.bpm = a.bpm;
             config.keyscale = a.keyscale;
             request.config = config;
             return ace_take(request);
         }},
    };
    for (const auto& [engine, take] : engines)
        for (const auto& a : kAsked) {
            SCOPED_TRACE(std::string(engine) + ": " + a.keyscale + " at " + std::to_string(a.bpm));
            const std::string wav = take(a);
            const auto facts = quarn_media::wav::parse_wav(wav);
            ASSERT_TRUE(facts);
            EXPECT_NEAR(static_cast<double>(facts->duration_sec), 24, 0.01);
            const auto h = heard(dir.path(), wav);
            EXPECT_NEAR(h.bpm, a.bpm, 1);
            EXPECT_EQ(h.key, a.key);
            EXPECT_NEAR(h.dsp_bpm, a.bpm, 1);
            EXPECT_EQ(h.dsp_key, a.key);
        }
}

TEST(FakeEngineTakes, WithoutAKeyOrTempoATakeFollowsTheSeedAndThePromptAt120) {
    quarn_test::TempDir dir;
    const auto take = [&](std::uint32_t seed, const char* prompt) {
        return v2_take(dir.path(), generate_recipe(12, seed, prompt, Object{}));
    };
    const std::string a = take(3, "demo porch blues");
    EXPECT_NE(a, take(4, "demo porch blues"));
    EXPECT_NE(a, take(3, "demo glass rain"));
    EXPECT_EQ(a, take(3, "demo porch blues"));
    EXPECT_NEAR(heard(dir.path(), a).bpm, 120, 1);
}

struct Named {
    const char* prompt;
    double bpm;      // 0: the prompt names no tempo
    const char* key; // nullptr: the prompt names no key
};

constexpr Named kNamed[] = {
    {"slow dark ambient drone in A minor, 60 bpm", 60, "A minor"},
    {"F# major, 128 BPM, bright house", 128, "F# major"},
    {"lofi hip hop in Eb, 85bpm", 85, "D# major"},
    {"ballad in a minor key", 0, "A minor"},
    {"jazz trio in Bbm, brushes", 0, "A# minor"},
    {"Bb min (92.5 bpm)", 92.5, "A# minor"},
    {"anthem in C# minor", 0, "C# minor"},
    {"a minor chord progression at 70 BPM", 70, nullptr},
    {"recorded in a dark room", 0, nullptr},
    {"in the style of 90s trance, 4/4", 0, nullptr},
    {"bpm 60 and 0 bpm and 900 bpm", 0, nullptr},
    {"1e2 bpm, inf bpm, 4.5.6 bpm, 1/2 bpm", 2, nullptr},
    {"demo porch blues", 0, nullptr},
};

TEST(FakeEngineTakes, APromptNamesTheTempoAndTheKeyItsWordsSay) {
    for (const auto& n : kNamed) {
        SCOPED_TRACE(n.prompt);
        const auto bpm = fake_tone::tempo_in(n.prompt);
        EXPECT_EQ(bpm.value_or(0), n.bpm);
        const auto key = fake_tone::key_in(n.prompt);
        EXPECT_EQ(key ? fake_tone::name(*key) : std::string("none"),
                  n.key ? std::string(n.key) : std::string("none"));
    }
}

TEST(FakeEngineTakes, EitherEngineSoundsThePromptsTempoAndKeyUnlessTheRequestNamesItsOwn) {
    constexpr const char* kPrompt = "slow dark ambient drone in A minor, 60 bpm";
    quarn_test::TempDir dir;
    const auto v2 = [&](Object common) {
        return v2_take(dir.path(), generate_recipe(24, 7, kPrompt, std::move(common)));
    };
    const auto ace = [](std::optional<double> bpm, std::optional<std::string> keyscale) {
        quarn_contract::engine::GenerateRequest request;
        request.prompt = kPrompt;
        request.duration_sec = quarn_json::Finite::or_zero(24);
        request.seed = 3;
        request.preset = "turbo-validated";
        quarn_contract::engine::GenerateConfig config;
        config.bpm = bpm;
        config.keyscale = keyscale;
        request.config = config;
        return ace_take(request);
    };
    const struct {
        const char* what;
        std::string wav;
        double bpm;
        const char* key;
    } takes[] = {
        {"second generation, nothing asked", v2(Object{}), 60, "A minor"},
        {"second generation, asked", v2(Object{{"bpm", 100}, {"keyscale", "F# major"}}), 100,
         "F# major"},
        {"first generation, nothing asked", ace(std::nullopt, std::nullopt), 60, "A minor"},
        {"first generation, asked", ace(100, "F# major"), 100, "F# major"},
    };
    for (const auto& t : takes) {
        SCOPED_TRACE(t.what);
        const auto h = heard(dir.path(), t.wav);
        EXPECT_NEAR(h.bpm, t.bpm, 1);
        EXPECT_EQ(h.key, t.key);
    }
}

// The samples of a whole 16-bit WAV's data chunk, and its frames from `from` to `to` seconds.
struct Frames {
    std::string data;
    std::uint32_t rate = 0;
    std::size_t block = 0;
    static Frames of(const std::string& wav) {
        const auto facts = quarn_media::wav::parse_wav(wav);
        EXPECT_TRUE(facts);
        if (!facts) return {};
        return {wav.substr(facts->data_offset, facts->data_bytes), facts->sample_rate_hz,
                facts->block_align_bytes};
    }
    double seconds() const { return static_cast<double>(data.size() / block) / rate; }
    std::string span(double from, double to) const {
        const auto at = [&](double s) {
            return std::min(data.size(), static_cast<std::size_t>(std::llround(s * rate)) * block);
        };
        return data.substr(at(from), at(to) - at(from));
    }
};

// How loud the pure tone of `hz` is in [from, to) of a 16-bit WAV (its first channel), against
// the whole stretch's level: near 0 dB where that tone dominates.
double share_db(const Frames& f, double from, double to, double hz) {
    const auto a = static_cast<std::size_t>(std::llround(from * f.rate));
    const auto b = static_cast<std::size_t>(std::llround(to * f.rate));
    double re = 0, im = 0, power = 0;
    for (std::size_t i = a; i < b; ++i) {
        const auto lo = static_cast<unsigned char>(f.data[i * f.block]);
        const auto hi = static_cast<unsigned char>(f.data[i * f.block + 1]);
        const double s = static_cast<std::int16_t>(lo | hi << 8) / 32768.0;
        const double w = 2 * M_PI * hz * static_cast<double>(i) / f.rate;
        re += s * std::cos(w);
        im += s * std::sin(w);
        power += s * s;
    }
    const double n = static_cast<double>(b - a);
    const double tone = 2 * (re * re + im * im) / (n * n); // the tone's mean power
    return 10 * std::log10(tone / (power / n) + 1e-24);
}

TEST(FakeEngineTakes, ARepaintKeepsEverythingOutsideItsSectionByteForByte) {
    constexpr const char* kSection = "demo new bridge";
    quarn_test::TempDir dir;
    const std::string source = fake_tone::render(20, 3, 0, "demo road take", "A minor");
    const auto src = Frames::of(source);
    const auto repaint = [&](double from, double to, const char* prompt) {
        return v2_take(dir.path(),
                       Object{{"protocolVersion", 2},
                              {"operation", "music.inpaint"},
                              {"profileId", "studio"},
                              {"prompt", prompt},
                              {"inputs", quarn_json::Array{}},
                              {"regions", quarn_json::Array{Value(
                                              Object{{"startSec", from}, {"endSec", to}})}}},
                       source);
    };
    const auto out = Frames::of(repaint(7, 13, kSection));
    ASSERT_EQ(out.data.size(), src.data.size());
    EXPECT_TRUE(out.span(0, 7) == src.span(0, 7)) << "the start was not kept";
    EXPECT_TRUE(out.span(13, 20) == src.span(13, 20)) << "the end was not kept";
    EXPECT_FALSE(out.span(7, 13) == src.span(7, 13));
    // The section is another tone: the source's root (A3) fills the kept rest and is gone from the
    // section but for the crossfades at its edges.
    const double a3 = fake_tone::voice(0, "", "A minor").root_hz();
    const double made = fake_tone::voice(0, kSection).root_hz();
    ASSERT_TRUE(apart(fake_tone::voice(0, "", "A minor"), fake_tone::voice(0, kSection)));
    EXPECT_GT(share_db(out, 1, 6, a3), -6);
    EXPECT_LT(share_db(out, 7.5, 12.5, a3), -30);
    EXPECT_GT(share_db(out, 7.5, 12.5, made), -6);
    // Its edges fade inside the section only: the frame before it and the frame after are the
    // source's, the crossfade's frames lie between the source's and the new tone's.
    const auto frame = [](const Frames& f, double s) { return f.span(s, s + 1.0 / f.rate); };
    EXPECT_EQ(frame(out, 7 - 1.0 / 48000), frame(src, 7 - 1.0 / 48000));
    EXPECT_EQ(frame(out, 13), frame(src, 13));

    // A section at the very start or the very end keeps the rest as it is too.
    const auto head = Frames::of(repaint(0, 2, kSection));
    EXPECT_TRUE(head.span(2, 20) == src.span(2, 20));
    EXPECT_FALSE(head.span(0, 2) == src.span(0, 2));
    const auto tail = Frames::of(repaint(18, 20, kSection));
    EXPECT_TRUE(tail.span(0, 18) == src.span(0, 18));
    EXPECT_FALSE(tail.span(18, 20) == src.span(18, 20));
}

TEST(FakeEngineTakes, AnExtendKeepsTheSourceByteForByteAndAddsTheTimeAsked) {
    quarn_test::TempDir dir;
    const std::string source = fake_tone::render(8, 5, 90, "demo tone source", "D minor");
    const auto src = Frames::of(source);
    const auto extend = [&](double from, double to, double seconds) {
        return Frames::of(
            v2_take(dir.path(),
                    Object{{"protocolVersion", 2},
                           {"operation", "music.extend"},
                           {"profileId", "studio"},
                           {"prompt", "demo more of it"},
                           {"inputs", quarn_json::Array{}},
                           {"targetDurationSec", seconds},
                           {"regions",
                            quarn_json::Array{Value(Object{{"startSec", from}, {"endSec", to}})}}},
                    source));
    };
    const auto after = extend(8, 12, 12);
    EXPECT_NEAR(after.seconds(), 12, 1e-6);
    EXPECT_TRUE(after.span(0, 8) == src.data) << "the source was not kept";
    EXPECT_GT(share_db(after, 8.5, 12, fake_tone::voice(0, "demo more of it").root_hz()), -6);
    const auto before = extend(-5, 0, 13);
    EXPECT_NEAR(before.seconds(), 13, 1e-6);
    EXPECT_TRUE(before.span(5, 13) == src.data) << "the source was not kept";
    // From a point inside the source the rest of it is made anew, what comes before it kept.
    const auto inside = extend(6, 10, 10);
    EXPECT_NEAR(inside.seconds(), 10, 1e-6);
    EXPECT_TRUE(inside.span(0, 6) == src.span(0, 6));
    EXPECT_FALSE(inside.span(6, 8) == src.span(6, 8));
}

TEST(FakeEngineTakes, ACoverFollowsItsStrength) {
    quarn_test::TempDir dir;
    const std::string source = fake_tone::render(6, 5, 0, "demo tone source", "A minor");
    const auto cover = [&](double strength, bool loose) {
        Object advanced{{"strength", strength}};
        if (loose) advanced["loose"] = true;
        return Frames::of(v2_take(dir.path(),
                                  Object{{"protocolVersion", 2},
                                         {"operation", "music.cover"},
                                         {"profileId", "studio"},
                                         {"prompt", "demo horn section"},
                                         {"inputs", quarn_json::Array{}},
                                         {"targetDurationSec", 6},
                                         {"advanced", std::move(advanced)},
                                         {"seed", 5}},
                                  source));
    };
    const double a3 = fake_tone::voice(0, "", "A minor").root_hz();
    const double made = fake_tone::voice(5, "demo horn section").root_hz();
    ASSERT_TRUE(
        apart(fake_tone::voice(0, "", "A minor"), fake_tone::voice(5, "demo horn section")));
    const auto close = cover(0.2, false);
    const auto strong = cover(0.8, false);
    const auto fresh = cover(0.5, true);
    EXPECT_NEAR(close.seconds(), 6, 1e-6);
    // The source's tone weakens and the new one grows as the strength does; "New take on it"
    // keeps none of the source.
    EXPECT_GT(share_db(close, 0, 6, a3), share_db(strong, 0, 6, a3) + 6);
    EXPECT_LT(share_db(close, 0, 6, made), share_db(strong, 0, 6, made) - 6);
    EXPECT_LT(share_db(fresh, 0, 6, a3), -30);
}

TEST(FakeEngineTakes, ADerivedTakeWithoutAUsableSourceFailsAndSaysWhy) {
    quarn_test::TempDir dir;
    static const bool on = fake_engine_v2::set_option("--engine-v2", "unused.json");
    ASSERT_TRUE(on);
    const fs::path staging = dir.path() / "job";
    fs::create_directories(staging);
    quarn_test::write_file(staging / "source.wav",
                           "RIFF but not a wave file at all, and long enough to be looked at");
    Object body{
        {"recipe",
         Object{{"operation", "music.inpaint"},
                {"regions", quarn_json::Array{Value(Object{{"startSec", 1}, {"endSec", 2}})}}}},
        {"staging", staging.string()},
        {"inputs", quarn_json::Array{Value(
                       Object{{"role", "source"}, {"path", (staging / "source.wav").string()}})}}};
    const auto submitted = fake_engine_v2::answer("POST", "/v2/jobs", quarn_json::to_string(body));
    ASSERT_TRUE(submitted);
    const std::string id(object_of(submitted->body).at("jobId").as_string());
    Object state;
    for (int poll = 0; poll < 2; ++poll)
        state = object_of(fake_engine_v2::answer("GET", "/v2/jobs/" + percent(id), "")->body);
    EXPECT_EQ(state.at("status"), Value("error"));
    EXPECT_TRUE(std::string(state.at("error").at("message").as_string())
                    .starts_with("source audio is not a WAV file: "))
        << quarn_json::to_string(Value(state));
}

} // namespace

} // namespace fake_engines_test
