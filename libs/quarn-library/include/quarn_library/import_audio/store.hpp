#pragma once
// Naming of an imported take. The import itself is the library's (`Library::import_audio` and
// `Library::store_import` in service.hpp, src/import_audio/store.cpp).
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_library::import_audio::store {

inline constexpr std::string_view kUnnamed = "Imported audio";

// The file's stem (invalid UTF-8 replaced) taken by the one rule of names
// (quarn_contract::names::capped: no hidden character, trimmed, cut to the one cap);
// "Imported audio" when nothing is left.
std::string take_name(const std::filesystem::path& path);

// Files of an import are written under this suffix and renamed when complete, so the next start
// can tell a half-written import from a finished one.
inline constexpr std::string_view kPartialSuffix = ".partial";

} // namespace quarn_library::import_audio::store
