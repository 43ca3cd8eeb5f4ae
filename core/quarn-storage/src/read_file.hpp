#pragma once
// Whole-file reads of small documents. Not installed.
#include "quarn_storage/read_file.hpp"

namespace quarn_storage::detail {

using quarn_storage::read_whole_file;

} // namespace quarn_storage::detail
