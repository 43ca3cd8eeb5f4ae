#pragma once
#include "vexlo_shell/app.hpp"

#include "quarn_test/temp_dir.hpp"

namespace vexlo_test {

inline constexpr vexlo_shell::app::AppDescriptor kApp{"com.vexlovexlo.quarn",
                                                      "Quarn",
                                                      "quarn",
                                                      "QUARN_PROFILE_DIR",
                                                      "QUARN_NONINTERACTIVE",
                                                      "Quarn",
                                                      "@quarn/shell",
                                                      "Quarn-Wevo-Dev",
                                                      "--adopt-electron-profile",
                                                      "com.vexlovexlo.quarn",
                                                      "__QUARN_CORE__",
                                                      "quarn-core-error",
                                                      "quarn-core-url",
                                                      "QUARN_TEST_OFFSCREEN"};

using quarn_test::TempDir;

} // namespace vexlo_test
