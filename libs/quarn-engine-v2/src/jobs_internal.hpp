#pragma once
// What the job client's sources share: the client's bookkeeping (jobs.cpp) and a job's run
// (job_run.cpp). Not installed.
#include "quarn_engine_v2/jobs.hpp"

#include <string>
#include <string_view>

namespace quarn_engine_v2::jobs {

// The engine's path of one of its jobs, for polling and cancelling it.
std::string poll_path(std::string_view engine_job_id);

} // namespace quarn_engine_v2::jobs
