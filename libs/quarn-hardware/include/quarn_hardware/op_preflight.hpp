#pragma once
// The refusal of one operation that needs more graphics memory than the machine has; its text is
// the error the derived-take channels give when their video memory check fails.
#include <cstdint>
#include <string>
#include <variant>

namespace quarn_hardware::op_preflight {

class OpPreflightRefusal {
public:
    // The device has less memory than the operation needs (both in MiB).
    struct TooLittle {
        std::uint64_t needed_mb = 0;
        std::uint64_t available_mb = 0;
    };
    // The device memory could not be measured.
    struct NotMeasured {
        std::uint64_t needed_mb = 0;
    };

    OpPreflightRefusal(TooLittle v) : value_(v) {}
    OpPreflightRefusal(NotMeasured v) : value_(v) {}

    template <class V> bool is() const { return std::holds_alternative<V>(value_); }

    // "This needs 12 GB of video memory; this GPU has 8.0 GB." or "This needs 12 GB of video
    // memory; could not measure this GPU's video memory (nvidia-smi returned nothing)."
    std::string display() const;

private:
    std::variant<TooLittle, NotMeasured> value_;
};

} // namespace quarn_hardware::op_preflight
