#pragma once
// Real audio files for the import tests, made by the command-line tools (sox, flac, lame,
// mpg123); a test skips when a tool it needs is missing.
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::testing::audio {

namespace fs = std::filesystem;

inline bool have_tool(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::string candidate = std::string(dir) + "/" + std::string(name);
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Runs the tool; fails the test with its output when it does not succeed.
inline bool run_tool(std::initializer_list<std::string> argv) {
    const auto out = child::run(std::vector<std::string>(argv));
    if (out.status != 0) {
        ADD_FAILURE() << *argv.begin() << " failed: " << out.output;
        return false;
    }
    return true;
}

#define QUARN_NEED_TOOLS(...)                                                                      \
    do {                                                                                           \
        for (const char* tool_ : {__VA_ARGS__})                                                    \
            if (!::quarn_library::testing::audio::have_tool(tool_))                                \
                GTEST_SKIP() << tool_ << " is not installed";                                      \
    } while (0)

// A tone of `seconds` made by sox: `spec` holds sox's output options (rate, channels, bits).
inline fs::path tone(const fs::path& dir, const std::string& name, const std::string& seconds,
                     std::initializer_list<std::string> spec) {
    std::vector<std::string> argv{"sox", "-n"};
    argv.insert(argv.end(), spec.begin(), spec.end());
    const fs::path out = dir / name;
    argv.push_back(out.string());
    for (const char* a : {"synth", "", "sine", "440", "sine", "660", "vol", "0.5"})
        argv.emplace_back(a);
    argv[argv.size() - 7] = seconds;
    const auto r = child::run(argv);
    if (r.status != 0) ADD_FAILURE() << "sox failed: " << r.output;
    return out;
}

} // namespace quarn_library::testing::audio
