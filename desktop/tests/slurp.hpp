#pragma once
// A file's whole text for a test to look at; empty when there is none (a program that wrote no
// answer, say), so that the test's own check says what is missing.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarn_desktop_test {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace quarn_desktop_test
