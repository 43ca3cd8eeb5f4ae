#pragma once
// The desktop program's application context, generated at build time by tools/context_gen.cpp
// from wevo/wevo.conf.json, wevo/capabilities/ and the renderer's build output.
#include "vexlo_shell/context.hpp"

namespace quarn_desktop_lib::generated {

const vexlo_shell::context::Context& context();

// False when the renderer was not built and the stand-in page was embedded instead.
bool renderer_embedded();

} // namespace quarn_desktop_lib::generated
