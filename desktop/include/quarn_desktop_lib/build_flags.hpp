#pragma once
// The build and launch flags that decide which profile the program opens.
namespace quarn_desktop_lib::profile {

struct Build {
    bool release = false;
    bool adopt_electron_profile = false;
    // The release build option, and "--adopt-electron-profile" among the arguments or
    // QUARN_ADOPT_ELECTRON_PROFILE exactly "1".
    static Build current();
};

} // namespace quarn_desktop_lib::profile
