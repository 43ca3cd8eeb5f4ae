#pragma once
// File-system failures of the pipeline steps as their error value.
#include "quarn_pipeline_builtins/error.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quarn_pipeline_builtins::png_io {

// Kind "io"; the message is the path's last component (invalid UTF-8 replaced by U+FFFD), ": "
// and the short lower-case description of the error's kind ("entity not found", "permission
// denied", "unexpected end of file", ...).
error::BuiltinError io_error(error::Stage stage, const std::filesystem::path& path,
                             std::error_code error);

// That description.
std::string_view kind_description(std::error_code error);

// The error of a read that found a file shorter than it had to be ("unexpected end of file").
std::error_code unexpected_eof();

} // namespace quarn_pipeline_builtins::png_io
