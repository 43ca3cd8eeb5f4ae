#pragma once
// The gesture replies under the names the planners use; they live with the jobs that answer
// with them (quarn-jobs' `gesture/reply_objects.hpp`).
#include "quarn_jobs/gesture/reply_objects.hpp"

namespace quarn_core::wiring::gesture {

using quarn_contract::gesture::Kind;
using quarn_jobs::gesture::coded;
using quarn_jobs::gesture::failed;
using quarn_jobs::gesture::failed_from;
using quarn_jobs::gesture::ok;
using quarn_jobs::gesture::path_spec;

} // namespace quarn_core::wiring::gesture
