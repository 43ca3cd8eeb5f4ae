// libFuzzer target for the safetensors check: every input is written as a file and checked the
// way an import checks its staged weights. Besides memory errors (the target is built with the
// address sanitizer), it fails on answers no rule can give: an empty problem text, a text that
// is not one line of printable ASCII, or a tensor name in a message longer than its shortened
// form.
#include "quarn_adapters/safetensors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::filesystem::path g_folder;
std::filesystem::path g_file;

void remove_folder() {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

[[noreturn]] void fail(std::string_view why, const std::string& text) {
    std::fprintf(stderr, "safetensors_fuzz: %.*s: \"%s\"\n", static_cast<int>(why.size()),
                 why.data(), text.c_str());
    std::abort();
}

void check_text(const std::string& text) {
    if (text.empty()) fail("empty problem text", text);
    for (const char c : text)
        if (c < 0x20 || c > 0x7e) fail("problem text is not printable ASCII", text);
    constexpr std::string_view kTensor = "tensor '";
    if (!text.starts_with(kTensor)) return;
    const auto end = text.find('\'', kTensor.size());
    if (end == std::string::npos) fail("tensor name is not closed", text);
    const auto name = std::string_view(text).substr(kTensor.size(), end - kTensor.size());
    if (name.size() > 64) fail("tensor name longer than 64 characters", text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "safetensors-fuzz-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("safetensors_fuzz: mkdtemp");
        std::exit(1);
    }
    g_folder = pattern;
    g_file = g_folder / "adapter.safetensors";
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (auto problem = quarn_adapters::safetensors::safetensors_problem(g_file))
        check_text(*problem);
    return 0;
}
