#pragma once
// What a running second-generation job reports: its state on every poll, and, once done, the list
// of files it wrote into the job's staging folder.
//
//   auto state = outputs::parse_engine_job_state_v2(answer, &descriptor);     // root "job"
//   if (state->status == EngineJobStatusV2::Done)
//       auto files = outputs::parse_engine_job_outputs_v2(*state->outputs, *operation);
//   auto file = outputs::open_output(staging_fd, files->front().path, cap);
//
// An accepted path has passed the lexical rule (engine_output_path_errors_v2); open_output then
// opens it beneath the staging folder without following any link.
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"
#include "quarn_storage/fd.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_api::v2_jobs::outputs {

// A state, or its messages (never empty). Without a descriptor the phase is not compared with
// declared phases. Root path "job".
json::Checked<EngineJobStateV2> parse_engine_job_state_v2(const quarn_json::Value& value,
                                                          const v2::EngineDescriptorV2* descriptor);
json::Checked<EngineJobStateV2>
parse_engine_job_state_v2_at(const quarn_json::Value& value,
                             const v2::EngineDescriptorV2* descriptor, std::string_view path);

// The outputs of a done job against the declaration of its operation. Root path "outputs".
json::Checked<std::vector<EngineJobOutputV2>>
parse_engine_job_outputs_v2(const quarn_json::Value& value,
                            const v2::EngineOperationV2& declaration);
json::Checked<std::vector<EngineJobOutputV2>>
parse_engine_job_outputs_v2_at(const quarn_json::Value& value,
                               const v2::EngineOperationV2& declaration, std::string_view path);

// The problems of one output path as text; empty when it is a relative path of non-empty names
// joined by single "/", none "." or "..", none ending in a space or ".", with no "\", ":" or
// control character, of at most 512 bytes.
std::vector<std::string> engine_output_path_errors_v2(std::string_view path);

// Why an accepted output could not be used.
struct OutputOpenError {
    enum class Kind : std::uint8_t {
        Escaped,     // outside the staging folder, through a link, or not a confined path
        NotOrdinary, // a folder, device, socket ...
        TooLarge,
        Io, // the operating system refused otherwise
    };
    Kind kind = Kind::Io;
    std::string path;
    std::error_code code; // Io only

    // "engine output escaped its staging directory", "engine output is not an ordinary file",
    // "engine output exceeds the size cap", or "<path>: <system message>".
    std::string display() const;
};

struct OpenedOutput {
    quarn_storage::UniqueFd fd; // open for reading
    std::uint64_t size = 0;
};

// Opens an accepted output path beneath the staging folder `staging_fd` without following any
// link (the last piece included), and checks that it is an ordinary file of at most `max_bytes`.
std::expected<OpenedOutput, OutputOpenError> open_output(int staging_fd, std::string_view path,
                                                         std::uint64_t max_bytes);

} // namespace quarn_engine_api::v2_jobs::outputs
