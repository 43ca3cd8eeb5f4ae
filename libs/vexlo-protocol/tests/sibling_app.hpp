#pragma once
// The sibling application's parts: its own manifest, and the modes in which it listens as a
// sibling (see sibling_app_main.cpp for the command line).
#include "vexlo_protocol/siblings.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace sibling_app {

using namespace vexlo_protocol;
namespace fs = std::filesystem;

std::string self_exe();
// The manifest of the sibling `id` launched at `launch`, accepting "track.open" of that version
// (none with 0).
manifest::VexloPlugin own_manifest(const std::string& id, const std::string& launch,
                                   std::uint32_t track_open_v = 1);
// The failure's exit status, with the reason on the standard error.
int fail(const std::string& why);

// How "serve" answers.
struct Behaviour {
    int ready_after_ms = 0;
    int answer_after_ms = 0;
    int locked_first = 0;
    bool check_wav = false;
    std::string log;
};

// "serve": registers, listens, advertises and answers pairing and "track.open"; never returns
// but to fail.
int serve(const siblings::roots::VexloRoots& roots, const std::string& id, Behaviour how);
// "hostile": answers every request with a reply of `kind` that never ends.
int hostile(const siblings::roots::VexloRoots& roots, const std::string& id,
            const std::string& kind);

} // namespace sibling_app
