#pragma once
// How the web view draws its pages: with the graphics processor, or on the processor where the
// only OpenGL there is would be Mesa's software one. That OpenGL, under a virtual X server or on a
// machine without a graphics device, ended the page process with an abort in its per-thread
// state (libGLdispatch) now and then as the process exited.
#include <filesystem>

namespace vexlo_shell::page_drawing {

// True when `dri`, the kernel's folder of graphics devices, holds a render node ("renderD…")
// this process may open: the device the web engine draws through. Without one it would draw
// with software OpenGL.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

} // namespace vexlo_shell::page_drawing
