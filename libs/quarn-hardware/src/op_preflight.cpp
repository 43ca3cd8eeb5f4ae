#include "quarn_hardware/op_preflight.hpp"

#include "quarn_hardware/js.hpp"

#include "text.hpp"

namespace quarn_hardware::op_preflight {

using text::whole_gb;

std::string OpPreflightRefusal::display() const {
    if (const auto* little = std::get_if<TooLittle>(&value_)) {
        return "This needs " + whole_gb(little->needed_mb) + " GB of video memory; this GPU has " +
               js::to_fixed_1(static_cast<double>(little->available_mb) / 1024.0) + " GB.";
    }
    return "This needs " + whole_gb(std::get<NotMeasured>(value_).needed_mb) +
           " GB of video memory; could not measure this GPU's video memory (nvidia-smi returned "
           "nothing).";
}

} // namespace quarn_hardware::op_preflight
