#include "quarn_library/analysis/sidecar.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/number.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quarn_library::analysis::sidecar {

namespace {

using quarn_contract::media::AudibleBounds;
using quarn_contract::media::AudioAnalysis;
using quarn_contract::media::PeakEnvelope;
using quarn_contract::media::WavFacts;
using Object = boost::json::object;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

json::Json str(std::string_view s) {
    return json::Json(boost::json::string_view(s));
}

std::optional<double> number(const Object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

bool integral(double v) {
    return std::isfinite(v) && std::trunc(v) == v;
}

// An integer member within [lo, hi].
std::optional<double> integer_in(const Object& o, std::string_view key, double lo, double hi) {
    auto v = number(o, key);
    if (!v || !integral(*v) || *v < lo || *v > hi) return std::nullopt;
    return v;
}

const Object* object_at(const Object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

std::optional<std::string_view> string_at(const Object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_string();
    return std::string_view(s.data(), s.size());
}

struct Facts {
    double frames = 0, rate = 0, duration = 0, channels = 0;
};

std::optional<Facts> valid_facts(const Object& s, double size) {
    const auto codec = string_at(s, "codec");
    if (!codec || (*codec != "pcm" && *codec != "ieee-float")) return std::nullopt;
    const bool pcm = *codec == "pcm";
    if (!integral(size) || size <= 0 || size > 536870912.0) return std::nullopt;
    const auto container = number(s, "containerBytes");
    if (!container || *container != size) return std::nullopt;
    constexpr double u16 = 65535, u32 = 4294967295.0;
    const auto tag = integer_in(s, "formatTag", 0, u16);
    const auto codec_tag = integer_in(s, "codecTag", 0, u16);
    const auto rate = integer_in(s, "sampleRateHz", 0, u32);
    const auto channels = integer_in(s, "channels", 0, 32);
    const auto bits = integer_in(s, "bitsPerSample", 0, u16);
    const auto align = integer_in(s, "blockAlignBytes", 0, u16);
    const auto byte_rate = integer_in(s, "byteRateBytesPerSec", 0, u32);
    const auto offset = integer_in(s, "dataOffset", 0, u32);
    const auto data = integer_in(s, "dataBytes", 0, u32);
    const auto frames = number(s, "frames");
    const auto duration = number(s, "durationSec");
    if (!tag || !codec_tag || !rate || !channels || !bits || !align || !byte_rate || !offset ||
        !data || !frames || !integral(*frames) || !duration)
        return std::nullopt;
    if (*tag == 65534) {
        const auto valid = number(s, "validBitsPerSample");
        if (!valid || !integral(*valid) || *valid <= 0 || *valid > *bits) return std::nullopt;
        if (!integer_in(s, "channelMask", 0, u32)) return std::nullopt;
    } else if (s.contains("validBitsPerSample") || s.contains("channelMask")) {
        return std::nullopt;
    }
    if (*rate <= 0 || *channels <= 0 || *align <= 0 || *byte_rate <= 0 || *data <= 0 ||
        *frames <= 0 || *offset < 20)
        return std::nullopt;
    if (*tag != 65534 && *tag != *codec_tag) return std::nullopt;
    if (*tag != 65534 && *tag != 1 && *tag != 3) return std::nullopt;
    if (pcm ? (*bits != 8 && *bits != 16 && *bits != 24 && *bits != 32)
            : (*bits != 32 && *bits != 64))
        return std::nullopt;
    if (*codec_tag != (pcm ? 1 : 3)) return std::nullopt;
    if (size < *offset + *data) return std::nullopt;
    if (*align != *bits * 0.125 * *channels) return std::nullopt;
    if (*byte_rate != *rate * *align) return std::nullopt;
    if (*data != *align * *frames) return std::nullopt;
    if (*duration != *frames / *rate) return std::nullopt;
    return Facts{*frames, *rate, *duration, *channels};
}

constexpr std::string_view kFactMembers[] = {"containerBytes",
                                             "formatTag",
                                             "codecTag",
                                             "codec",
                                             "sampleRateHz",
                                             "channels",
                                             "bitsPerSample",
                                             "validBitsPerSample",
                                             "channelMask",
                                             "blockAlignBytes",
                                             "byteRateBytesPerSec",
                                             "dataOffset",
                                             "dataBytes",
                                             "frames",
                                             "durationSec"};

bool same_scalar(const json::Json& a, const json::Json& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    if (a.is_bool() || b.is_bool())
        return a.is_bool() && b.is_bool() && a.get_bool() == b.get_bool();
    if (a.is_number() || b.is_number())
        return a.is_number() && b.is_number() && a.to_number<double>() == b.to_number<double>();
    if (a.is_string() || b.is_string())
        return a.is_string() && b.is_string() && a.get_string() == b.get_string();
    return false; // arrays and objects never match
}

bool facts_match(const Object& stored, const json::Json& expected) {
    if (!expected.is_object()) {
        for (auto key : kFactMembers)
            if (stored.contains(key)) return false;
        return true;
    }
    const Object& e = expected.get_object();
    for (auto key : kFactMembers) {
        const auto* a = stored.if_contains(key);
        const auto* b = e.if_contains(key);
        if (!a && !b) continue;
        if (!a || !b || !same_scalar(*a, *b)) return false;
    }
    return true;
}

float f32_le(const char* p) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return std::bit_cast<float>(u);
}

void put_f32_le(std::string& out, float f) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(u >> (8 * i)));
}

std::optional<PeakEnvelope> decode_envelope(const Object* e, const Facts& f) {
    if (!e) return std::nullopt;
    const auto buckets = number(*e, "buckets");
    const auto data = string_at(*e, "data");
    const auto encoding = string_at(*e, "encoding");
    if (!buckets || !integral(*buckets) || !data || encoding != kEncoding) return std::nullopt;
    const auto frames = number(*e, "frames");
    const auto rate = number(*e, "sampleRateHz");
    const auto duration = number(*e, "durationSec");
    if (frames != f.frames || rate != f.rate || !duration) return std::nullopt;
    if (*buckets != std::min(f.frames, static_cast<double>(kMaxBuckets))) return std::nullopt;
    if (*duration != f.duration) return std::nullopt;
    const auto n = static_cast<std::size_t>(*buckets);
    if (data->size() != 4 * ((8 * n + 2) / 3)) return std::nullopt;
    const auto bytes = base64_decode(*data);
    if (!bytes || bytes->size() != 8 * n) return std::nullopt;
    PeakEnvelope env;
    env.frames = static_cast<std::uint64_t>(f.frames);
    env.sample_rate_hz = static_cast<std::uint32_t>(f.rate);
    env.duration_sec = f.duration;
    env.min.reserve(n);
    env.max.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        double lo = f32_le(bytes->data() + 8 * i);
        double hi = f32_le(bytes->data() + 8 * i + 4);
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi || hi > 1 || lo < -1)
            return std::nullopt;
        env.min.push_back(lo == 0 ? 0.0 : lo); // a negative zero is kept as zero
        env.max.push_back(hi == 0 ? 0.0 : hi);
    }
    if (n == f.frames && f.channels == 1 && n > 0)
        for (std::size_t i = 0; i < n; ++i)
            if (env.min[i] != env.max[i]) return std::nullopt;
    return env;
}

bool valid_audible(const Object* a, const Facts& f) {
    if (!a) return false;
    const std::string_view classification = string_at(*a, "classification").value_or("");
    const auto leading = number(*a, "leadingSilenceSec");
    const auto trailing = number(*a, "trailingSilenceSec");
    const auto window = number(*a, "windowFrames");
    if (!leading || !std::isfinite(*leading) || !trailing || !std::isfinite(*trailing) || !window ||
        !integral(*window))
        return false;
    if (string_at(*a, "algorithm") != "sustained-channel-rms-v1") return false;
    const bool silent = classification == "silent";
    const bool indeterminate = classification == "indeterminate";
    if (!silent && !indeterminate && classification != "audible") return false;
    const double R = f.rate, F = f.frames;
    const double W = std::max(1.0, std::floor(10 * R / 1000 + 0.5));
    if (number(*a, "openDbfs") != -45.0 || number(*a, "closeDbfs") != -51.0 || *window != W ||
        number(*a, "openWindows") != 5.0 || number(*a, "closeWindows") != 15.0 ||
        number(*a, "attackPadMs") != 50.0 || number(*a, "reverbPadMs") != 500.0)
        return false;
    if (*leading < 0 || *trailing < 0) return false;
    if (silent) {
        for (auto key : {"startFrame", "endFrameExclusive", "detectedStartFrame",
                         "detectedEndFrameExclusive", "audibleDurationSec"})
            if (a->contains(key)) return false;
        return *leading == f.duration && *trailing == f.duration;
    }
    const auto s = number(*a, "startFrame");
    const auto e = number(*a, "endFrameExclusive");
    const auto audible = number(*a, "audibleDurationSec");
    if (!s || !integral(*s) || !e || !integral(*e) || !(0 <= *s && *s < *e && *e <= F))
        return false;
    if (!audible || !std::isfinite(*audible)) return false;
    if (*leading != *s / R || *audible != (*e - *s) / R || *trailing != (F - *e) / R) return false;
    if (indeterminate)
        return !a->contains("detectedStartFrame") && !a->contains("detectedEndFrameExclusive") &&
               *s == 0 && *e == F;
    const auto ds = number(*a, "detectedStartFrame");
    const auto de = number(*a, "detectedEndFrameExclusive");
    if (!ds || !integral(*ds) || !de || !integral(*de)) return false;
    if (*ds < 0 || *ds > F || *de < 0 || *de > F) return false;
    if (std::fmod(*ds, W) != 0 || *de <= *ds) return false;
    if (*de != F && std::fmod(*de, W) != 0) return false;
    if (!(F > *ds + 4 * W) || *de < std::min(*ds + 5 * W, F)) return false;
    const double pa = std::floor(50 * R / 1000 + 0.5);
    const double pr = std::floor(500 * R / 1000 + 0.5);
    return *s == std::max(*ds - pa, 0.0) && *e == std::min(*de + pr, F);
}

bool valid_metrics(const PeakEnvelope& env, const Facts& f, bool silent, double p, double r,
                   double k) {
    const double T = f.frames * f.channels;
    const std::size_t n = env.min.size();
    double m = 0;
    std::vector<double> q(n);
    for (std::size_t i = 0; i < n; ++i) {
        q[i] = std::max(std::abs(env.min[i]), std::abs(env.max[i]));
        m = std::max(m, q[i]);
    }
    const double tol = 16 * std::numeric_limits<double>::epsilon() *
                       std::max({p, r, std::numeric_limits<double>::denorm_min()});
    if (!(r <= p + tol)) return false;
    if (m != static_cast<double>(static_cast<float>(std::abs(std::min(p, 1.0))))) return false;
    if (!(p / std::sqrt(T) <= r + tol)) return false;
    if (!(std::sqrt(k / T) <= r + tol)) return false;
    if (p <= 1 ? k != 0 : k <= 0) return false;
    if (!silent && p < 0.005623413251903491) return false;
    double sum = 0;
    for (double v : q)
        sum += v * v;
    if (!(std::sqrt(sum / T) <= r + 1e-7)) return false;
    if (p > 1) return true;
    double bound = 0;
    const auto F = static_cast<std::uint64_t>(f.frames);
    for (std::size_t i = 0; i < n; ++i) {
        const double len = static_cast<double>((i + 1) * F / n - i * F / n);
        bound += (q[i] + 1e-7) * (q[i] + 1e-7) * len;
    }
    return std::sqrt(bound / f.frames) + 1e-7 >= r;
}

} // namespace

double mtime_ms(const struct stat& st) {
    const double ms = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
                      static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
    return st.st_mtim.tv_sec < 0 || ms < 0 ? 0.0 : ms;
}

std::string base64_encode(std::span<const std::byte> bytes) {
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    auto at = [&](std::size_t j) { return static_cast<std::uint32_t>(bytes[j]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kAlphabet[(v >> s) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (rest == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int j = 0; j < 4 - pad; ++j) {
            const int d = value(text[i + j]);
            if (d < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * j);
        }
        // Padding only at the very end, and no stray bits under it.
        if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<char>(v));
    }
    return out;
}

std::expected<std::string, std::string>
encode_analysis_sidecar(const AudioAnalysis& analysis, const AnalysisSourceIdentity& identity) {
    std::string packed;
    packed.reserve(analysis.peaks.min.size() * 8);
    for (std::size_t i = 0; i < analysis.peaks.min.size(); ++i) {
        put_f32_le(packed, static_cast<float>(analysis.peaks.min[i]));
        put_f32_le(packed, i < analysis.peaks.max.size() ? static_cast<float>(analysis.peaks.max[i])
                                                         : std::numeric_limits<float>::quiet_NaN());
    }
    json::JsonMap envelope;
    envelope.emplace("frames", quarn_json::json_number(static_cast<double>(analysis.peaks.frames)));
    envelope.emplace("sampleRateHz",
                     quarn_json::json_number(static_cast<double>(analysis.peaks.sample_rate_hz)));
    envelope.emplace("durationSec", quarn_json::json_number(analysis.peaks.duration_sec));
    envelope.emplace("encoding", str(kEncoding));
    envelope.emplace("buckets",
                     quarn_json::json_number(static_cast<double>(analysis.peaks.min.size())));
    envelope.emplace("data", str(base64_encode(std::as_bytes(std::span(packed)))));

    json::JsonMap doc;
    try {
        doc.emplace("schema", quarn_json::json_number(1));
        doc.emplace("analyzer", str(kAnalyzer));
        json::JsonMap id;
        id.emplace("sha256", str(identity.sha256));
        id.emplace("size", quarn_json::json_number(identity.size));
        id.emplace("mtimeMs", quarn_json::json_number(identity.mtime_ms));
        doc.emplace("identity", std::move(id));
        doc.emplace("source", json::from_serialize(analysis.source));
        doc.emplace("envelope", std::move(envelope));
        doc.emplace("peakAmplitude", quarn_json::json_number(analysis.peak_amplitude));
        doc.emplace("rmsAmplitude", quarn_json::json_number(analysis.rms_amplitude));
        doc.emplace("clippedSamples",
                    quarn_json::json_number(static_cast<double>(analysis.clipped_samples)));
        doc.emplace("audible", json::from_serialize(analysis.audible));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::string text = json::stringify(json::Json(std::move(doc)));
    text.push_back('\n');
    return text;
}

std::optional<AudioAnalysis> decode_analysis_sidecar(std::span<const std::byte> bytes,
                                                     const ExpectedSource& expected) {
    return decode_analysis_sidecar(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
}

std::optional<AudioAnalysis> decode_analysis_sidecar(std::string_view text,
                                                     const ExpectedSource& expected) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Object& doc = parsed->get_object();
    const Object* identity = object_at(doc, "identity");
    const Object* source = object_at(doc, "source");
    if (!identity || !source) return std::nullopt;
    const auto sha = string_at(*identity, "sha256");
    if (!sha) return std::nullopt;
    if (number(doc, "schema") != 1.0 || string_at(doc, "analyzer") != kAnalyzer)
        return std::nullopt;
    if (!quarn_contract::digest::is_sha256_hex(*sha)) return std::nullopt;
    if (number(*identity, "size") != expected.size ||
        number(*identity, "mtimeMs") != expected.mtime_ms)
        return std::nullopt;
    const auto facts = valid_facts(*source, expected.size);
    if (!facts) return std::nullopt;
    if (expected.facts && !facts_match(*source, *expected.facts)) return std::nullopt;
    const auto peak = number(doc, "peakAmplitude");
    const auto rms = number(doc, "rmsAmplitude");
    const auto clipped = number(doc, "clippedSamples");
    if (!peak || !std::isfinite(*peak) || *peak < 0 || !rms || !std::isfinite(*rms) || *rms < 0)
        return std::nullopt;
    if (!clipped || !integral(*clipped) || *clipped < 0 ||
        *clipped > facts->frames * facts->channels)
        return std::nullopt;
    const Object* audible = object_at(doc, "audible");
    if (!valid_audible(audible, *facts)) return std::nullopt;
    auto envelope = decode_envelope(object_at(doc, "envelope"), *facts);
    if (!envelope) return std::nullopt;
    auto bounds = json::decode<AudibleBounds>(json::Json(*audible));
    if (!bounds || !string_at(*audible, "classification")) return std::nullopt;
    const bool silent = string_at(*audible, "classification") == "silent";
    if (!valid_metrics(*envelope, *facts, silent, *peak, *rms, *clipped)) return std::nullopt;
    auto wav = json::decode<WavFacts>(json::Json(*source));
    if (!wav) return std::nullopt;
    AudioAnalysis out;
    out.version = 1;
    out.source = std::move(*wav);
    out.peaks = std::move(*envelope);
    out.peak_amplitude = *peak;
    out.rms_amplitude = *rms;
    out.clipped_samples = static_cast<std::uint64_t>(*clipped);
    out.audible = std::move(*bounds);
    return out;
}

} // namespace quarn_library::analysis::sidecar
