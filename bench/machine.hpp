#pragma once
// The machine a benchmark's figures come from: the processor's model, its vector flags as
// /proc/cpuinfo lists them, and the vector-width cap in force with the unit the kernels take
// under it, so that every figure can be read against the machine and the code paths that made
// it. `make bench` prints it first (machine_head); a bench run on its own prints it too.
#include "quarn_json/vector_width.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace machine {

// The value of the first line of /proc/cpuinfo whose key is `key`.
inline std::string cpuinfo(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t'))
            k.pop_back();
        if (k != key) continue;
        const auto start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

inline bool is_vector_flag(const std::string& flag) {
    for (const char* prefix : {"sse", "ssse", "avx", "fma", "f16c", "amx"})
        if (flag.starts_with(prefix)) return true;
    return false;
}

inline void print_head() {
    const std::string model = cpuinfo("model name");
    // A virtual machine's model name may say little ("AMD EPYC"); family and model tell the
    // generation.
    std::printf("processor: %s (family %s, model %s)\n",
                model.empty() ? "(not listed)" : model.c_str(), cpuinfo("cpu family").c_str(),
                cpuinfo("model").c_str());
    std::istringstream flags(cpuinfo("flags"));
    std::string vector;
    bool avx512 = false;
    for (std::string flag; flags >> flag;) {
        if (!is_vector_flag(flag)) continue;
        vector += (vector.empty() ? "" : " ") + flag;
        avx512 = avx512 || flag == "avx512f";
    }
    std::printf("vector flags: %s%s\n", vector.c_str(), avx512 ? "" : " (no AVX-512)");
    std::printf("vector width cap: %s\n", quarn_json::vector_width::describe().c_str());
    std::fflush(stdout);
}

} // namespace machine
