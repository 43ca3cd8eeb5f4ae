#include "quarn_hardware/probe.hpp"

#include "quarn_hardware/js.hpp"
#include "quarn_hardware/nvidia.hpp"

#include "text.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quarn_hardware::probe {

namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

// The tool patterns use Unicode white space and digits, as the tools' text may; RE2's own \s and
// \d are ASCII only, so the classes are spelled out.
#define QUARN_WS                                                                                   \
    "\\t\\n\\x0B\\f\\r "                                                                           \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

const RE2& compiled(const RE2& re) {
    if (!re.ok()) {
        std::fputs("static regex\n", stderr);
        std::abort();
    }
    return re;
}

const RE2& vulkan_device_type() {
    static const RE2 re("deviceType[" QUARN_WS "]*=[" QUARN_WS "]*([^" QUARN_WS "]+)");
    return compiled(re);
}

const RE2& vulkan_device_name() {
    static const RE2 re("deviceName[" QUARN_WS "]*=[" QUARN_WS "]*(.+)$");
    return compiled(re);
}

const RE2& vram_text() {
    static const RE2 re("(?i)([\\p{Nd}.]+)[" QUARN_WS "]*(GB|MB)");
    return compiled(re);
}

#undef QUARN_WS

re2::StringPiece piece(std::string_view s) {
    return {s.data(), s.size()};
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void add_api(GpuDevice& device, Accelerator api) {
    if (std::find(device.apis.begin(), device.apis.end(), api) == device.apis.end())
        device.apis.push_back(api);
}

// The memory size of a macOS display text ("8 GB", "1536 MB"), in mebibytes.
std::optional<std::uint64_t> vram_mb(const quarn_json::Value* member) {
    if (member == nullptr || !member->is_string()) return std::nullopt;
    const std::string_view text = member->get_string();
    std::string number;
    std::string unit;
    if (!RE2::PartialMatch(piece(text), vram_text(), &number, &unit)) return std::nullopt;
    auto value = js::parse_float_prefix(number);
    if (!value) return std::nullopt;
    if (unit.size() == 2 && (unit[0] == 'g' || unit[0] == 'G')) *value *= 1024;
    return text::round_half_up_u64(*value);
}

} // namespace

const GpuDevice* HardwareReport::apple_unified() const {
    for (const auto& gpu : gpus)
        if (gpu.vendor == GpuVendor::Apple && gpu.unified_memory) return &gpu;
    return nullptr;
}

std::uint64_t bytes_to_mb(double bytes) {
    return text::round_half_up_u64(bytes / 1048576.0);
}

HardwareReport machine_report(const host::Host& host) {
    HardwareReport report;
    report.os = std::string(host.platform());
    report.arch = std::string(host.arch());
    report.cpu = host.cpu_model();
    report.memory_mb = bytes_to_mb(static_cast<double>(host.total_memory_bytes()));
    return report;
}

std::string gb(std::uint64_t mebibytes) {
    std::string text = js::to_fixed_1(static_cast<double>(mebibytes) / 1024.0);
    if (text.size() >= 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text + " GB";
}

std::string summarize_hardware(const HardwareReport& report) {
    std::vector<std::string> parts;
    for (const auto& gpu : report.gpus) {
        if (gpu.unified_memory && report.os == "darwin") {
            std::string note;
            if (gpu.cores && *gpu.cores != 0)
                note = " (" + std::to_string(*gpu.cores) + "-core GPU)";
            parts.push_back(gpu.name + note + ", " + gb(report.memory_mb) + " unified memory, ~" +
                            gb(gpu.memory_mb.value_or(0)) + " for models");
            continue;
        }
        std::string line = gpu.name;
        if (gpu.memory_mb) line += ", " + gb(*gpu.memory_mb);
        line += " [";
        for (std::size_t i = 0; i < gpu.apis.size(); ++i) {
            if (i) line += '+';
            line += quarn_json::tag_of(gpu.apis[i]);
        }
        line += "]";
        parts.push_back(std::move(line));
    }
    if (report.rosetta) parts.emplace_back("running the Intel build under Rosetta 2");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "; ";
        out += parts[i];
    }
    return out;
}

std::uint64_t model_budget(std::uint64_t memory_mb) {
    const double m = static_cast<double>(memory_mb);
    // Multiply first: the quotient of two whole numbers is exact whenever it is whole.
    const double share = memory_mb <= 36864 ? (m * 2.0) / 3.0 : (m * 3.0) / 4.0;
    return text::saturating_u64(std::floor(share));
}

GpuVendor vendor_of(std::string_view name) {
    const std::string lower = quarn_contract::unicode::to_lower(name);
    if (contains(lower, "nvidia") || contains(lower, "geforce") || contains(lower, "rtx"))
        return GpuVendor::Nvidia;
    if (lower.starts_with("apple")) return GpuVendor::Apple;
    if (contains(lower, "amd") || contains(lower, "radeon")) return GpuVendor::Amd;
    if (contains(lower, "intel")) return GpuVendor::Intel;
    return GpuVendor::Other;
}

std::optional<double> positive_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = text::trim(*text);
    if (s.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    // from_chars takes a minus sign but not a plus sign; one plus before a digit or point is fine.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::nullopt; // infinite or zero
    if (ec != std::errc() || !std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

std::vector<GpuDevice> parse_nvidia_smi_gpus(std::string_view text) {
    std::vector<GpuDevice> out;
    for (auto line : text::lines(text)) {
        const auto fields = text::split(line, ',');
        const auto name = text::trim(fields[0]);
        if (name.empty()) continue;
        const std::string memory(fields.size() > 1 ? text::trim(fields[1]) : std::string_view());
        GpuDevice device;
        device.name = std::string(name);
        device.vendor = GpuVendor::Nvidia;
        // The memory cell is read by exactly the rule of the memory query.
        device.memory_mb = nvidia::parse_nvidia_smi_memory(memory + ",0").first;
        device.apis = {Accelerator::Cuda};
        out.push_back(std::move(device));
    }
    return out;
}

std::vector<VulkanDevice> parse_vulkan_summary(std::string_view text) {
    std::vector<VulkanDevice> out;
    std::string pending;
    for (auto line : text::lines(text)) {
        std::string type;
        if (RE2::PartialMatch(piece(line), vulkan_device_type(), &type)) pending = std::move(type);
        std::string name;
        if (RE2::PartialMatch(piece(line), vulkan_device_name(), &name)) {
            out.push_back(VulkanDevice{std::string(text::trim(name)), std::move(pending)});
            pending.clear();
        }
    }
    std::erase_if(out, [](const VulkanDevice& d) { return contains(d.device_type, "CPU"); });
    return out;
}

std::vector<GpuDevice> parse_system_profiler_displays(std::string_view text,
                                                      std::uint64_t report_memory_mb) {
    std::vector<GpuDevice> out;
    auto doc = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins});
    if (!doc || !doc->is_object()) return out;
    const auto* list = doc->get_object().if_contains("SPDisplaysDataType");
    if (list == nullptr || !list->is_array()) return out;
    const std::uint64_t budget = model_budget(report_memory_mb);
    for (const auto& entry : list->get_array()) {
        if (!entry.is_object()) continue;
        const auto& o = entry.get_object();
        const auto* model = o.if_contains("sppci_model");
        if (model == nullptr || !model->is_string() || model->get_string().empty()) continue;
        GpuDevice device;
        device.name = std::string(model->get_string());
        device.vendor = vendor_of(device.name);
        const auto* vram = o.if_contains("spdisplays_vram");
        if (vram == nullptr || vram->is_null()) vram = o.if_contains("spdisplays_vram_shared");
        const auto size = vram_mb(vram);
        if (const auto* cores = o.if_contains("sppci_cores"); cores && cores->is_string()) {
            const auto n = js::parse_int(std::string_view(cores->get_string()));
            if (n && std::isfinite(*n) && *n > 0)
                device.cores = static_cast<std::uint32_t>(std::min(*n, 4294967295.0));
        }
        if (device.vendor == GpuVendor::Apple) {
            device.memory_mb = budget;
            device.unified_memory = true;
        } else {
            device.memory_mb = size;
        }
        device.apis = {Accelerator::Metal};
        out.push_back(std::move(device));
    }
    return out;
}

std::vector<GpuDevice> merge_vulkan_devices(std::vector<GpuDevice> devices,
                                            const std::vector<VulkanDevice>& vulkan) {
    for (const auto& vk : vulkan) {
        auto same = std::find_if(devices.begin(), devices.end(),
                                 [&](const GpuDevice& d) { return d.name == vk.name; });
        if (same != devices.end()) {
            add_api(*same, Accelerator::Vulkan);
            continue;
        }
        GpuDevice device;
        device.name = vk.name;
        device.vendor = vendor_of(vk.name);
        device.unified_memory = contains(vk.device_type, "INTEGRATED");
        device.apis = {Accelerator::Vulkan};
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<GpuDevice> merge_vulkan(std::vector<GpuDevice> devices,
                                    const std::optional<std::string>& vulkan_text) {
    if (!vulkan_text || vulkan_text->empty()) return devices;
    return merge_vulkan_devices(std::move(devices), parse_vulkan_summary(*vulkan_text));
}

std::optional<std::string> vulkaninfo_command(const host::Host& host) {
    const auto platform = host.platform();
    if (platform == "win32") {
        const auto root = host.env("SystemRoot").value_or("C:\\Windows");
        auto candidate = host::win_join(root, {"System32", "vulkaninfo.exe"});
        if (host.exists(candidate)) return candidate;
        return std::nullopt;
    }
    if (platform == "linux") {
        for (const char* candidate : {"/usr/bin/vulkaninfo", "/usr/local/bin/vulkaninfo"})
            if (host.exists(candidate)) return std::string(candidate);
    }
    return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> sysctl(const host::Runner& runner,
                                                          std::string key) {
    // Named first: g++ 12 destroys temporaries inside a co_await operand twice.
    std::vector<std::string> args{"-n", std::move(key)};
    auto run = runner.run("/usr/sbin/sysctl", std::move(args));
    auto output = co_await std::move(run);
    if (!output) co_return std::nullopt;
    const auto value = text::trim(*output);
    if (value.empty()) co_return std::nullopt;
    co_return std::string(value);
}

boost::asio::awaitable<std::vector<GpuDevice>> probe_nvidia(const host::Host& host,
                                                            const host::Runner& runner) {
    auto program = nvidia::nvidia_smi_command(host);
    if (!program) co_return std::vector<GpuDevice>{};
    std::vector<std::string> args{"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
    auto run = runner.run(std::move(*program), std::move(args));
    auto output = co_await std::move(run);
    if (!output || output->empty()) co_return std::vector<GpuDevice>{};
    co_return parse_nvidia_smi_gpus(*output);
}

boost::asio::awaitable<std::optional<std::string>> run_vulkan(const host::Host& host,
                                                              const host::Runner& runner) {
    auto program = vulkaninfo_command(host);
    if (!program) co_return std::nullopt;
    std::vector<std::string> args{"--summary"};
    auto run = runner.run(std::move(*program), std::move(args));
    co_return co_await std::move(run);
}

boost::asio::awaitable<HardwareReport> probe_mac(const host::Host& host,
                                                 const host::Runner& runner) {
    HardwareReport report = machine_report(host);
    auto brand = sysctl(runner, "machdep.cpu.brand_string");
    auto translated = sysctl(runner, "sysctl.proc_translated");
    auto memsize = sysctl(runner, "hw.memsize");
    std::vector<std::string> profile_args{"SPDisplaysDataType", "-json"};
    auto displays = runner.run("/usr/sbin/system_profiler", std::move(profile_args));
    auto [cpu, rosetta, memory, profile] = co_await (std::move(brand) && std::move(translated) &&
                                                     std::move(memsize) && std::move(displays));
    report.cpu = std::move(cpu);
    if (auto bytes = positive_number(memory)) report.memory_mb = bytes_to_mb(*bytes);
    report.rosetta = rosetta && *rosetta == "1";
    if (profile && !profile->empty())
        report.gpus = parse_system_profiler_displays(*profile, report.memory_mb);
    co_return report;
}

boost::asio::awaitable<HardwareReport> probe_hardware(const host::Host& host,
                                                      const host::Runner& runner) {
    if (host.platform() == "darwin") co_return co_await probe_mac(host, runner);
    auto nvidia = probe_nvidia(host, runner);
    auto vulkan = run_vulkan(host, runner);
    // The host part may be the process's first read of /proc; keep it off the run-time threads.
    auto read_host = [&host] { return machine_report(host); };
    auto machine = quarn_async::run_blocking(std::move(read_host));
    auto [devices, vulkan_text, report] =
        co_await (std::move(nvidia) && std::move(vulkan) && std::move(machine));
    report.gpus = merge_vulkan(std::move(devices), vulkan_text);
    co_return report;
}

} // namespace quarn_hardware::probe
