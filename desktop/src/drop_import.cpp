#include "quarn_desktop_lib/drop_import.hpp"

namespace quarn_desktop_lib::drop_import {

quarn_json::Value payload(const Signal& signal) {
    return quarn_json::to_value(signal);
}

} // namespace quarn_desktop_lib::drop_import
