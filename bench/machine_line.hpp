#pragma once
// The processor and the vector-width cap a bench's figures were made under, printed at its head
// so that a bench run on its own can be read against the machine as `make bench`'s head is.
#include "quarn_json/vector_width.hpp"

#include <cstdio>
#include <fstream>
#include <string>

namespace machine_line {

// The first "model name" line of /proc/cpuinfo as it stands.
inline std::string model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("model name")) return line;
    return "model name: (not listed)";
}

inline void print() {
    std::printf("%s\nvector width cap: %s\n", model().c_str(),
                quarn_json::vector_width::describe().c_str());
}

} // namespace machine_line
