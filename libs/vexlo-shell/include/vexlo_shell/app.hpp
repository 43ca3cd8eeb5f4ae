#pragma once
// What the generic shell reads from an application: one static descriptor of fourteen texts. The
// application's hooks and Core wiring are compile-time types (see shell.hpp for the concepts);
// nothing here depends on the windowing toolkit.
#include <string_view>

namespace vexlo_shell::app {

struct AppDescriptor {
    std::string_view identifier;         // application identifier (also the bus name)
    std::string_view product_name;       // messages, titles
    std::string_view slug;               // prefix of standard-error lines and thread names
    std::string_view profile_env;        // label of a profile taken from the environment
    std::string_view noninteractive_env; // "1" makes a refusal exit without a dialog
    std::string_view profile_folder;     // profile folder inside a profile root
    std::string_view release_profile;    // "/"-separated, under the configuration directory
    std::string_view dev_folder;         // development profile root
    std::string_view adopt_flag;         // source label when adoption selects the release profile
    std::string_view keychain_service;   // service name of the keychain entries
    std::string_view core_global;        // page global holding the Core's address
    std::string_view core_error_param;   // Core gate query parameter (error)
    std::string_view core_url_param;     // Core gate query parameter (moved address)
    std::string_view offscreen_env;      // off-screen test switch of the main window
};

} // namespace vexlo_shell::app
