#include "quarn_hardware/nvidia.hpp"

#include "quarn_hardware/js.hpp"
#include "text.hpp"

#include "quarn_async/blocking.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace quarn_hardware::nvidia {

namespace {

// The memory queries are short; their runner stays small whatever the report probe uses.
constexpr std::size_t kQueryOutputCap = 4096;
constexpr std::chrono::seconds kQueryTimeout{5};

// A cell read by the renderer's integer rule, when it is a finite number of at least 0.
std::optional<std::uint64_t> cell(std::string_view text) {
    const auto v = js::parse_int(text::trim(text));
    if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
    return text::saturating_u64(*v);
}

void keep_max(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> v) {
    if (v && (!best || *v > *best)) best = v;
}

} // namespace

std::optional<std::string> nvidia_smi_command(const host::Host& host) {
    const auto platform = host.platform();
    if (platform == "darwin") return std::nullopt;
    if (platform != "win32") return std::string("nvidia-smi");
    const auto root = host.env("SystemRoot").value_or("C:\\Windows");
    const auto files = host.env("ProgramFiles").value_or("C:\\Program Files");
    for (const auto& candidate :
         {host::win_join(root, {"System32", "nvidia-smi.exe"}),
          host::win_join(files, {"NVIDIA Corporation", "NVSMI", "nvidia-smi.exe"})}) {
        if (host.exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>
parse_nvidia_smi_memory(std::string_view text) {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> used;
    for (auto line : text::lines(text)) {
        const auto fields = text::split(line, ',');
        keep_max(total, cell(fields[0]));
        if (fields.size() > 1) keep_max(used, cell(fields[1]));
    }
    return {total, used};
}

std::optional<std::uint64_t> parse_nvidia_smi_used(std::string_view text) {
    std::optional<std::uint64_t> best;
    for (auto line : text::lines(text))
        keep_max(best, cell(line));
    return best;
}

boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb() {
    const host::SystemHost host;
    const host::SystemRunner runner(kQueryOutputCap, kQueryTimeout);
    auto query = vram_used_mb(host, runner);
    co_return co_await std::move(query);
}

boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb(const host::Host& host,
                                                                  const host::Runner& runner) {
    auto program = nvidia_smi_command(host);
    if (!program) co_return std::nullopt;
    // Named first: g++ 12 destroys temporaries inside a co_await operand twice.
    std::vector<std::string> args{"--query-gpu=memory.used", "--format=csv,noheader,nounits"};
    auto run = runner.run(std::move(*program), std::move(args));
    auto output = co_await std::move(run);
    if (!output) co_return std::nullopt;
    co_return parse_nvidia_smi_used(*output);
}

boost::asio::awaitable<GpuMemory> gpu_memory() {
    const host::SystemHost host;
    const host::SystemRunner runner(kQueryOutputCap, kQueryTimeout);
    auto query = gpu_memory(host, runner);
    co_return co_await std::move(query);
}

boost::asio::awaitable<GpuMemory> gpu_memory(const host::Host& host, const host::Runner& runner) {
    auto program = nvidia_smi_command(host);
    if (!program) co_return GpuMemory{};
    std::vector<std::string> args{"--query-gpu=memory.total,memory.used",
                                  "--format=csv,noheader,nounits"};
    auto run = runner.run(std::move(*program), std::move(args));
    auto output = co_await std::move(run);
    if (!output) co_return GpuMemory{};
    co_return parse_nvidia_smi_memory(*output);
}

std::optional<std::uint64_t> free_disk_bytes_blocking(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

boost::asio::awaitable<std::optional<std::uint64_t>> free_disk_bytes(std::filesystem::path path) {
    auto ask = [path = std::move(path)]() -> std::optional<std::uint64_t> {
        try {
            return free_disk_bytes_blocking(path);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    co_return co_await quarn_async::run_blocking(std::move(ask));
}

} // namespace quarn_hardware::nvidia
