#pragma once
// The identifier rules of stem separation (stem job and set ids, stem file names), which the
// separator protocol owns; here under the stems library's own names.
#include "quarn_processor_api/transform.hpp"

namespace quarn_stems::ids {

using quarn_processor_api::transform::is_stem_file_name;
using quarn_processor_api::transform::is_transform_job_id_str;

} // namespace quarn_stems::ids
