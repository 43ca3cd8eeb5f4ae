#pragma once
// The dialog work kept with a ticket until the shell reports what was picked.
#include "quarn_json/value.hpp"

#include <string>

namespace quarn_core::wiring::gesture::dialogs {

struct Work {
    std::string channel;
    quarn_json::Array args;
};

} // namespace quarn_core::wiring::gesture::dialogs
