#pragma once
// The dialog work kept with a ticket until the shell reports what was picked: one variant per
// dialog channel, in a fixed order that the finish dispatches on. The export job and the sample
// pack plan are held by shared owning pointers so the work stays cheap to move and copy.
#include "quarn_json/value.hpp"

#include <memory>
#include <string>
#include <variant>

namespace quarn_jobs::gesture::exports {
struct Job;
}
namespace quarn_pipeline_builtins::sample_pack::plan {
class PackPlan;
}

namespace quarn_core::wiring::gesture::dialogs {

// "stems:export": the track and the stem set whose files are copied into a picked folder.
struct StemsExport {
    std::string track_id;
    std::string set_id;
};
// "processors:export-benchmark"
struct BenchmarkSave {
    std::string benchmark_id;
};
// "adapters:import-from-dialog": the renderer's import details, any JSON value, as sent.
struct AdapterImport {
    quarn_json::Value details;
};
// "training:scanFolder"
struct TrainingFolder {};
// "track:export": the library row and the export options.
struct TrackExport {
    std::shared_ptr<const quarn_jobs::gesture::exports::Job> job;
};
// "track:import" through the file chooser: when the gesture was planned, in milliseconds since
// the Unix epoch; the rights statement is acknowledged at that time.
struct AudioImport {
    double planned_at_ms = 0;
};
// "personas:export"
struct PersonaExport {
    std::string persona_id;
};
// "personas:import"
struct PersonaImport {};
// "media:sample-pack"
struct SamplePackRun {
    std::shared_ptr<const ::quarn_pipeline_builtins::sample_pack::plan::PackPlan> plan;
};

struct Work {
    std::variant<StemsExport, BenchmarkSave, AdapterImport, TrainingFolder, TrackExport,
                 AudioImport, PersonaExport, PersonaImport, SamplePackRun>
        value;
};

} // namespace quarn_core::wiring::gesture::dialogs
