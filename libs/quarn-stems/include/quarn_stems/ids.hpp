#pragma once
// The identifier rules of stem separation: stem job and stem set ids, and the names of stem files
// inside a set. A name that passes can never hold a separator or a parent step.
#include <string_view>

namespace quarn_stems::ids {

// 1 to 64 characters of A-Z, a-z, 0-9, "-" and "_" (stem job ids, and the set ids made from them).
bool is_transform_job_id_str(std::string_view text);

// 5 to 36 characters: a lower-case letter a-z first, then a-z, 0-9, "-" and "_", ending ".wav".
bool is_stem_file_name(std::string_view text);

} // namespace quarn_stems::ids
