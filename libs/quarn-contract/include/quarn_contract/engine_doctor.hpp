#pragma once
// The engine doctor: who holds the graphics processor (the processor on a machine without one),
// which engine is loaded and how the generation queue stands, for the renderer's engine
// diagnostics. Only written.
#include "quarn_json/codec.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn_contract::engine_doctor {

using quarn_json::field;

enum class GpuOwnerKind : std::uint8_t { Training, Processor, Engine, Derive, Llm };

} // namespace quarn_contract::engine_doctor

template <> struct quarn_json::EnumTags<quarn_contract::engine_doctor::GpuOwnerKind> {
    static constexpr std::array<std::string_view, 5> tags{"training", "processor", "engine",
                                                          "derive", "llm"};
};

namespace quarn_contract::engine_doctor {

// A double put into the value as it is (15 stays the float 15.0, printed "15.0"), not by the
// renderer's number rule; null when not finite.
struct PlainDouble {
    static quarn_json::Result<double> read(quarn_json::In& in) {
        return quarn_json::Codec<double>::read(in);
    }
    static quarn_json::Value write(double d) {
        return std::isfinite(d) ? quarn_json::Value(d) : quarn_json::Value(nullptr);
    }
};

struct GpuOwnerView {
    GpuOwnerKind kind = GpuOwnerKind::Engine;
    std::optional<std::string> id; // a job, engine or model id

    static constexpr std::string_view json_name = "GpuOwnerView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("kind", &GpuOwnerView::kind),
                                  field("id", &GpuOwnerView::id)};
    }
};

struct EngineDoctorEngine {
    std::string id;
    bool loaded = false;
    std::optional<double> idle_unload_minutes;

    static constexpr std::string_view json_name = "EngineDoctorEngine";
    template <class = void> static constexpr auto json_fields() {
        using E = EngineDoctorEngine;
        return quarn_json::Fields{field("id", &E::id), field("loaded", &E::loaded),
                                  field<PlainDouble>("idleUnloadMinutes", &E::idle_unload_minutes)};
    }
};

struct EngineDoctorQueue {
    std::uint64_t pending = 0;
    std::uint64_t running = 0;
    bool paused = false;

    static constexpr std::string_view json_name = "EngineDoctorQueue";
    template <class = void> static constexpr auto json_fields() {
        using Q = EngineDoctorQueue;
        return quarn_json::Fields{field("pending", &Q::pending), field("running", &Q::running),
                                  field("paused", &Q::paused)};
    }
};

struct EngineDoctor {
    std::optional<GpuOwnerView> gpu_owner;
    std::optional<std::int64_t> since; // ms since the epoch, by the coordinator's clock
    std::optional<EngineDoctorEngine> engine;
    EngineDoctorQueue queue;
    // "cpu" on a machine whose hardware report lists no graphics device: what holds the slot
    // then runs on the processor. Left out where there is a device or no report.
    std::optional<std::string> compute_device;

    static constexpr std::string_view json_name = "EngineDoctor";
    template <class = void> static constexpr auto json_fields() {
        using D = EngineDoctor;
        return quarn_json::Fields{field("gpuOwner", &D::gpu_owner), field("since", &D::since),
                                  field("engine", &D::engine), field("queue", &D::queue),
                                  field("computeDevice", &D::compute_device)};
    }
};

} // namespace quarn_contract::engine_doctor

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine_doctor::EngineDoctor);
