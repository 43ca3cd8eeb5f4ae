#pragma once
// Start-up marks: the phases of a launch with their times since the first mark, on standard error
// at once and in the Core log once it exists.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_desktop_lib::embedded_core::marks {

// "<slug>: startup: <phase> +<ms> ms" on standard error (after the anchor line of the first
// mark); kept until `flush` writes them to the Core log, logged directly afterwards.
void mark(std::string_view phase);
void flush();
namespace testing {
void reset();
struct Kept {
    std::vector<std::pair<std::string, double>> entries;
    bool flushed = false;
};
Kept kept();
// The mark line as written to standard error.
std::string line(std::string_view phase, double ms);
// The anchor's wall-clock milliseconds for a time since the epoch (0 before the epoch).
std::uint64_t epoch_ms(std::chrono::system_clock::duration since_epoch);
} // namespace testing

} // namespace quarn_desktop_lib::embedded_core::marks
