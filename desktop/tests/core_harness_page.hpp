#pragma once
// The harness's page server: the renderer's build with the program's content security policy and
// the shell's page initialisation script, and the stand-ins for the shell's gesture road and its
// commands that need no window.
#include "net/stub_server.hpp"
#include "vexlo_shell/gesture/check.hpp"

#include <filesystem>
#include <string>

namespace core_harness {

using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;

// The policy the program gives its pages, from the shell configuration.
std::string program_csp();

// "POST /__gesture" {"channel","args"}: one gesture through the shell's checks, its envelope.
StubReply run_gesture(vexlo_shell::gesture::GestureService& service,
                      vexlo_shell::gesture::spec::GesturePerformer& user, const StubRequest& r);
// "POST /__command" {"command","args"}: "listen_gate_record" as {"ok","data"|"error"}.
StubReply run_command(const StubRequest& r);
// A file of the build below `dist` (plain names only), or the initialisation script.
StubReply serve_file(const std::filesystem::path& dist, const std::string& csp,
                     const std::string& init, const StubRequest& r);

} // namespace core_harness
