#pragma once
// What the library channel tests share: the library fixture under the name of these cases, and
// the names they call the wiring by.
#include "library_support.hpp"

#include "quarn_core/wiring/register.hpp"
#include "quarn_core/wiring/track_library.hpp"

namespace library_test {

using namespace quarn_wiring_test;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_json::Value;
namespace tl = quarn_core::wiring::track_library;
namespace wl = quarn_core::wiring::library;

class LibraryWiring : public LibraryFixture {};

} // namespace library_test
