#pragma once
#include "vexlo_shell/app.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vexlo_test {

inline constexpr vexlo_shell::app::AppDescriptor kApp{
    "com.vexlovexlo.quarn", "Quarn", "quarn", "QUARN_PROFILE_DIR", "QUARN_NONINTERACTIVE", "Quarn",
    "@quarn/shell", "Quarn-Wevo-Dev", "--adopt-electron-profile", "com.vexlovexlo.quarn",
    "__QUARN_CORE__", "quarn-core-error", "quarn-core-url", "QUARN_TEST_OFFSCREEN"};

// A fresh folder under the system's temporary folder, removed with the object.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vexlo-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace vexlo_test
