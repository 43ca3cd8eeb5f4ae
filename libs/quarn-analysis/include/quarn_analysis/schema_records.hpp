#pragma once
// The typed records of the analysis document that other records share: pitch class, scale, the
// key record and the tempo record, and the number codec of the document (any JSON number is read;
// doubles are written as doubles, 120.0 rather than 120).
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quarn_analysis::schema {

using quarn_json::Finite;

enum class PitchClass : std::uint8_t { C, Cs, D, Ds, E, F, Fs, G, Gs, A, As, B };
enum class Scale : std::uint8_t { Major, Minor };

// A stored number: never NaN or infinite, so that a written document always reads back.
struct NumberCodec {
    static quarn_json::Result<Finite> read(quarn_json::In& in) {
        return quarn_json::Codec<Finite>::read(in);
    }
    static quarn_json::Value write(Finite f) { return quarn_json::Value(f.value()); }
};

struct NumberListCodec {
    static quarn_json::Result<std::vector<Finite>> read(quarn_json::In& in);
    static quarn_json::Value write(const std::vector<Finite>& v);
};

// The key record: tonic, scale, Camelot code, strength 0..1 (3 decimals) and hue in degrees.
struct KeyEstimate {
    PitchClass key = PitchClass::C;
    Scale scale = Scale::Major;
    std::string camelot;
    Finite strength;
    std::uint16_t hue = 0;

    bool operator==(const KeyEstimate&) const = default;
    static constexpr std::string_view json_name = "KeyEstimate";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using K = KeyEstimate;
        return quarn_json::Fields{
            field("key", &K::key), field("scale", &K::scale), field("camelot", &K::camelot),
            field<NumberCodec>("strength", &K::strength), field("hue", &K::hue)};
    }
};

// The tempo block: the regular grid's tempo and quality, its ticks and the downbeats.
struct Tempo {
    Finite bpm;
    Finite confidence;
    bool stable = false;
    Finite agreement;
    Finite tick_scatter_ms;
    std::uint8_t meter = 4;
    std::vector<Finite> beats;
    std::vector<Finite> downbeats;

    bool operator==(const Tempo&) const = default;
    static constexpr std::string_view json_name = "Tempo";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using T = Tempo;
        return quarn_json::Fields{field<NumberCodec>("bpm", &T::bpm),
                                  field<NumberCodec>("confidence", &T::confidence),
                                  field("stable", &T::stable),
                                  field<NumberCodec>("agreement", &T::agreement),
                                  field<NumberCodec>("tickScatterMs", &T::tick_scatter_ms),
                                  field("meter", &T::meter),
                                  field<NumberListCodec>("beats", &T::beats),
                                  field<NumberListCodec>("downbeats", &T::downbeats)};
    }
};

std::string_view pitch_class_name(PitchClass p);
std::optional<PitchClass> pitch_class_from_name(std::string_view text);
std::string_view scale_name(Scale s);
std::optional<Scale> scale_from_name(std::string_view text);

// The number stored for a computed value: NaN gives 0, infinities the largest finite value.
inline Finite stored(double v) {
    return Finite::saturate(v);
}

} // namespace quarn_analysis::schema

template <> struct quarn_json::EnumTags<quarn_analysis::schema::PitchClass> {
    static constexpr std::array<std::string_view, 12> tags{"C",  "C#", "D",  "D#", "E",  "F",
                                                           "F#", "G",  "G#", "A",  "A#", "B"};
};
template <> struct quarn_json::EnumTags<quarn_analysis::schema::Scale> {
    static constexpr std::array<std::string_view, 2> tags{"major", "minor"};
};

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_analysis::schema::KeyEstimate);
QUARN_JSON_EXTERN_RECORD(quarn_analysis::schema::Tempo);
