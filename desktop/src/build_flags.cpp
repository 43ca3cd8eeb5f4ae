#include "quarn_desktop_lib/build_flags.hpp"

#include "vexlo_shell/shell.hpp"

#include <cstdlib>
#include <string_view>

#ifndef QUARN_RELEASE_BUILD
#define QUARN_RELEASE_BUILD 0
#endif

namespace quarn_desktop_lib {

profile::Build profile::Build::current() {
    Build b;
    b.release = QUARN_RELEASE_BUILD != 0;
    const auto args = vexlo_shell::shell::process_args();
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--adopt-electron-profile") b.adopt_electron_profile = true;
    if (const char* v = std::getenv("QUARN_ADOPT_ELECTRON_PROFILE");
        v && std::string_view(v) == "1")
        b.adopt_electron_profile = true;
    return b;
}

} // namespace quarn_desktop_lib
