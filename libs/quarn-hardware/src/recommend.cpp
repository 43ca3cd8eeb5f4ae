#include "quarn_hardware/recommend.hpp"

#include "text.hpp"

#include <algorithm>

namespace quarn_hardware::recommend {

namespace {

using probe::GpuDevice;
using probe::HardwareReport;
using quarn_contract::recommend::GpuVendor;
using quarn_contract::recommend::TierId;
using text::whole_gb;

constexpr const char* kStemsId = "vx.quarn.processor.stems-demucs";

// Measured seconds of computing per 30 seconds of music.
constexpr double kFullCuda = 49;
constexpr double kAceCuda = 7;
constexpr double kYue2Cuda = 9;
constexpr double kYue2CudaWindows = 19;
constexpr double kAceVulkan = 26;
constexpr double kAceCpu = 77;
constexpr double kAceCpuWindows = 399;

bool windows(const HardwareReport& report) {
    return report.os == "win32";
}

SetupChoice full(SetupBackend backend, std::optional<double> seconds_per_30, bool measured) {
    return SetupChoice{"vx.quarn.engine.acestep",
                       "ACE-Step 1.5 turbo",
                       "Q8_0",
                       backend,
                       kStemsId,
                       seconds_per_30,
                       measured,
                       false};
}

SetupChoice yue2_cuda(const HardwareReport& report) {
    return yue2(SetupBackend::Cuda, windows(report) ? kYue2CudaWindows : kYue2Cuda, true);
}

SetupChoice ace_cpu(const HardwareReport& report) {
    return ace(SetupBackend::Cpu, windows(report) ? kAceCpuWindows : kAceCpu, true);
}

// The device listing `api` with the most memory (unknown counts as 0); the first of equals.
const GpuDevice* best_with(const HardwareReport& report, Accelerator api) {
    const GpuDevice* best = nullptr;
    for (const auto& gpu : report.gpus) {
        if (std::find(gpu.apis.begin(), gpu.apis.end(), api) == gpu.apis.end()) continue;
        if (!best || gpu.memory_mb.value_or(0) > best->memory_mb.value_or(0)) best = &gpu;
    }
    return best;
}

Recommendation make(TierId tier, std::string headline, std::string reason,
                    std::optional<SetupChoice> choice, std::vector<SetupChoice> alternatives) {
    Recommendation r;
    r.tier = tier;
    r.headline = std::move(headline);
    r.reason = std::move(reason);
    r.choice = std::move(choice);
    r.alternatives = std::move(alternatives);
    return r;
}

Recommendation apple(const HardwareReport& report) {
    const auto it = std::find_if(report.gpus.begin(), report.gpus.end(),
                                 [](const GpuDevice& g) { return g.vendor == GpuVendor::Apple; });
    if (it == report.gpus.end() || report.arch != "arm64")
        return cpu_fallback(report, "Intel Macs have no supported graphics engine.");
    const std::uint64_t budget = it->memory_mb.value_or(0);
    const std::string n = whole_gb(budget);
    if (budget >= 9216) {
        return make(TierId::MacLarge, "ACE-Step on Apple Silicon",
                    "Your Mac can give about " + n +
                        " GB to models, enough for ACE-Step on the graphics cores. Speed on Macs "
                        "has not been measured yet.",
                    ace(SetupBackend::Metal, std::nullopt, false),
                    {yue2(SetupBackend::Metal, std::nullopt, false)});
    }
    return make(TierId::MacSmall, "YuE2 on Apple Silicon",
                "Your Mac can give about " + n +
                    " GB to models. That is too little for ACE-Step, so the smaller YuE2 model is "
                    "the option. It has its own licence, which Quarn shows before downloading.",
                std::nullopt, {yue2(SetupBackend::Metal, std::nullopt, false)});
}

} // namespace

SetupChoice ace(SetupBackend backend, std::optional<double> seconds_per_30, bool measured) {
    return SetupChoice{"vx.quarn.engine.ralvox-ace",
                       "ACE-Step 1.5 turbo",
                       "q8_0",
                       backend,
                       kStemsId,
                       seconds_per_30,
                       measured,
                       false};
}

SetupChoice yue2(SetupBackend backend, std::optional<double> seconds_per_30, bool measured) {
    return SetupChoice{"vx.quarn.engine.ralvox-yue2",
                       "YuE2 3B",
                       "q8_0",
                       backend,
                       kStemsId,
                       seconds_per_30,
                       measured,
                       true};
}

Recommendation cpu_fallback(const HardwareReport& report, const std::string& first_sentence) {
    if (report.memory_mb >= 15360) {
        const std::string speed = windows(report) ? "about 7 minutes" : "about 1 to 3 minutes";
        return make(TierId::Cpu, "ACE-Step on your processor",
                    first_sentence +
                        " Quarn will use your processor. It is much slower than a graphics card, " +
                        speed +
                        " per 30 seconds of music, but it works on any computer with 16 GB of "
                        "memory.",
                    ace_cpu(report), {});
    }
    return make(TierId::Unsupported, "This computer is below the minimum for making songs",
                first_sentence +
                    " Making songs on the processor needs about 16 GB of memory, and this "
                    "computer has " +
                    whole_gb(report.memory_mb) +
                    " GB. Your library, playback and editing still work.",
                std::nullopt, {});
}

Recommendation recommend(const HardwareReport& report) {
    if (report.os == "darwin") return apple(report);

    const GpuDevice* cuda = best_with(report, Accelerator::Cuda);
    if (cuda && cuda->memory_mb) {
        const std::uint64_t mb = *cuda->memory_mb;
        if (mb >= 11776) {
            return make(TierId::Nvidia12, "ACE-Step 1.5 on your NVIDIA card",
                        "Your " + cuda->name + " has enough memory for the full ACE-Step engine.",
                        full(SetupBackend::Cuda, kFullCuda, true),
                        {ace(SetupBackend::Cuda, kAceCuda, true), yue2_cuda(report)});
        }
        if (mb >= 7680) {
            return make(TierId::Nvidia8, "ACE-Step budget mode on your NVIDIA card",
                        "Your " + cuda->name +
                            " has 8 GB, so Quarn uses the compact ACE-Step build with memory "
                            "saving on. It makes about 30 seconds of music in 7 seconds on a "
                            "computer like this; the first take is slower.",
                        ace(SetupBackend::Cuda, kAceCuda, true),
                        {yue2_cuda(report), ace_cpu(report)});
        }
        auto r = cpu_fallback(report,
                              "Your " + cuda->name + " has less than 8 GB, which ACE-Step needs.");
        r.alternatives = {yue2_cuda(report)};
        r.tier = r.choice ? TierId::NvidiaSmall : TierId::Unsupported;
        return r;
    }

    const GpuDevice* vulkan = best_with(report, Accelerator::Vulkan);
    if (vulkan && vulkan->memory_mb && *vulkan->memory_mb >= 7680) {
        return make(TierId::Vulkan8, "ACE-Step on your graphics card",
                    "Your " + vulkan->name +
                        " works through Vulkan. Quarn uses the compact ACE-Step build, about 30 "
                        "seconds of music in 26 seconds on an 8 GB card.",
                    ace(SetupBackend::Vulkan, kAceVulkan, true), {ace_cpu(report)});
    }
    return cpu_fallback(report, "No graphics card with 8 GB or more was found.");
}

std::vector<Accelerator> host_accelerators(const HardwareReport& report) {
    std::vector<Accelerator> out;
    for (const auto& gpu : report.gpus)
        for (auto api : gpu.apis)
            if (std::find(out.begin(), out.end(), api) == out.end()) out.push_back(api);
    if (windows(report) && !report.gpus.empty() &&
        std::find(out.begin(), out.end(), Accelerator::Vulkan) == out.end())
        out.push_back(Accelerator::Vulkan);
    return out;
}

} // namespace quarn_hardware::recommend
