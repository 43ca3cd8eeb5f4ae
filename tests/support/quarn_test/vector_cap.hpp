#pragma once
// What QUARN_MAX_VECTOR_WIDTH lets this test process's kernels take, worked out apart from the
// code under test: the variable's text as the process got it, and the processor's flags as
// /proc/cpuinfo lists them. The width tests are registered again under each cap, so a kernel that
// takes a width above the cap fails there.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quarn_test::vector_cap {

// In the order of their widths.
enum class Level { Sse2, Avx2, Avx512 };

// The cap the variable sets; none when it is unset or names none of the three.
inline std::optional<Level> in_environment() {
    const char* text = std::getenv("QUARN_MAX_VECTOR_WIDTH");
    if (text == nullptr) return std::nullopt;
    const std::string_view t = text;
    if (t == "sse2") return Level::Sse2;
    if (t == "avx2") return Level::Avx2;
    if (t == "avx512") return Level::Avx512;
    return std::nullopt;
}

// Whether the first "flags" line of /proc/cpuinfo names the flag.
inline bool cpu_flag(std::string_view flag) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("flags")) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string word;
        while (words >> word)
            if (word == flag) return true;
        return false;
    }
    return false;
}

// The processor has the level and the cap allows it.
inline bool allowed(Level level) {
    const std::optional<Level> cap = in_environment();
    if (cap && level > *cap) return false;
    switch (level) {
    case Level::Sse2:
        return true;
    case Level::Avx2:
        return cpu_flag("avx2");
    case Level::Avx512:
        return cpu_flag("avx512f");
    }
    return false;
}

} // namespace quarn_test::vector_cap
