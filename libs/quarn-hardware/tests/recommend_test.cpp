// The engine setup recommended for a machine: a table of machines with their tier, headline,
// reason, choice and alternatives, and the host's compute interfaces.
#include "quarn_hardware/recommend.hpp"

#include <gtest/gtest.h>

namespace recommend_test {

namespace {

using namespace quarn_hardware;
using probe::Accelerator;
using probe::GpuDevice;
using probe::GpuVendor;
using probe::HardwareReport;
using quarn_contract::recommend::SetupBackend;
using quarn_contract::recommend::SetupChoice;
using quarn_contract::recommend::TierId;

GpuDevice gpu(std::string name, std::optional<std::uint64_t> mb, std::vector<Accelerator> apis,
              GpuVendor vendor = GpuVendor::Nvidia, bool unified = false) {
    return GpuDevice{std::move(name), vendor, mb, unified, std::move(apis), std::nullopt};
}

HardwareReport machine(std::vector<GpuDevice> gpus, std::uint64_t memory_mb = 32768,
                       std::string os = "linux", std::string arch = "x64") {
    HardwareReport r;
    r.os = std::move(os);
    r.arch = std::move(arch);
    r.memory_mb = memory_mb;
    r.gpus = std::move(gpus);
    return r;
}

const std::string kCpuTail =
    " Quarn will use your processor. It is much slower than a graphics card, about 1 to 3 minutes "
    "per 30 seconds of music, but it works on any computer with 16 GB of memory.";
const std::string kNoCard = "No graphics card with 8 GB or more was found.";

std::string unsupported(const std::string& first, int gb) {
    return first +
           " Making songs on the processor needs about 16 GB of memory, and this computer "
           "has " +
           std::to_string(gb) + " GB. Your library, playback and editing still work.";
}

TEST(Choices, BuildersFillEveryField) {
    const auto a = recommend::ace(SetupBackend::Vulkan, 26, true);
    EXPECT_EQ(
        quarn_json::to_text(a),
        R"({"engineId":"vx.quarn.engine.ralvox-ace","model":"ACE-Step 1.5 turbo","quantization":"q8_0","backend":"vulkan","stemsId":"vx.quarn.processor.stems-demucs","secondsPer30":26,"measured":true,"licenceNotice":false})");
    const auto y = recommend::yue2(SetupBackend::Metal, std::nullopt, false);
    EXPECT_EQ(
        quarn_json::to_text(y),
        R"({"engineId":"vx.quarn.engine.ralvox-yue2","model":"YuE2 3B","quantization":"q8_0","backend":"metal","stemsId":"vx.quarn.processor.stems-demucs","secondsPer30":null,"measured":false,"licenceNotice":true})");
    const auto full = recommend::recommend(machine({gpu("Big", 24576, {Accelerator::Cuda})}));
    ASSERT_TRUE(full.choice);
    EXPECT_EQ(
        quarn_json::to_text(*full.choice),
        R"({"engineId":"vx.quarn.engine.acestep","model":"ACE-Step 1.5 turbo","quantization":"Q8_0","backend":"cuda","stemsId":"vx.quarn.processor.stems-demucs","secondsPer30":49,"measured":true,"licenceNotice":false})");
}

struct Expect {
    TierId tier;
    std::string headline;
    std::string reason;
    std::optional<SetupChoice> choice;
    std::vector<SetupChoice> alternatives;
};

void check(const HardwareReport& report, const Expect& e) {
    const auto r = recommend::recommend(report);
    EXPECT_EQ(r.tier, e.tier);
    EXPECT_EQ(r.headline, e.headline);
    EXPECT_EQ(r.reason, e.reason);
    EXPECT_EQ(r.choice ? quarn_json::to_text(*r.choice) : "none",
              e.choice ? quarn_json::to_text(*e.choice) : "none");
    EXPECT_EQ(quarn_json::to_text(r.alternatives), quarn_json::to_text(e.alternatives));
}

TEST(Recommend, NvidiaTiersByTheBestCudaDevice) {
    using recommend::ace;
    using recommend::yue2;
    const auto full_alts =
        std::vector{ace(SetupBackend::Cuda, 7, true), yue2(SetupBackend::Cuda, 9, true)};
    const std::string twelve_reason = "Your Big has enough memory for the full ACE-Step engine.";
    auto full = recommend::recommend(machine({gpu("Big", 11776, {Accelerator::Cuda})}));
    EXPECT_EQ(full.tier, TierId::Nvidia12);
    EXPECT_EQ(full.headline, "ACE-Step 1.5 on your NVIDIA card");
    EXPECT_EQ(full.reason, twelve_reason);
    EXPECT_EQ(quarn_json::to_text(full.alternatives), quarn_json::to_text(full_alts));

    const std::string eight = " has 8 GB, so Quarn uses the compact ACE-Step build with memory "
                              "saving on. It makes about 30 seconds of music in 7 seconds on a "
                              "computer like this; the first take is slower.";
    for (std::uint64_t mb : {11775u, 7680u}) {
        SCOPED_TRACE(mb);
        check(machine({gpu("Mid", mb, {Accelerator::Cuda})}),
              {TierId::Nvidia8,
               "ACE-Step budget mode on your NVIDIA card",
               "Your Mid" + eight,
               ace(SetupBackend::Cuda, 7, true),
               {yue2(SetupBackend::Cuda, 9, true), ace(SetupBackend::Cpu, 77, true)}});
    }
    const std::string small = "Your Small has less than 8 GB, which ACE-Step needs.";
    check(machine({gpu("Small", 7679, {Accelerator::Cuda})}),
          {TierId::NvidiaSmall,
           "ACE-Step on your processor",
           small + kCpuTail,
           ace(SetupBackend::Cpu, 77, true),
           {yue2(SetupBackend::Cuda, 9, true)}});
    // Too little system memory for the processor too: unsupported, but YuE2 stays offered.
    check(machine({gpu("Small", 6144, {Accelerator::Cuda})}, 8192),
          {TierId::Unsupported,
           "This computer is below the minimum for making songs",
           unsupported(small, 8),
           std::nullopt,
           {yue2(SetupBackend::Cuda, 9, true)}});
}

TEST(Recommend, TheLargestCudaDeviceWinsAndTheFirstOfEquals) {
    for (auto order : {std::vector{gpu("Eight", 8192, {Accelerator::Cuda}),
                                   gpu("Twelve", 12288, {Accelerator::Cuda})},
                       std::vector{gpu("Twelve", 12288, {Accelerator::Cuda}),
                                   gpu("Eight", 8192, {Accelerator::Cuda})}}) {
        const auto r = recommend::recommend(machine(order));
        EXPECT_EQ(r.tier, TierId::Nvidia12);
        EXPECT_EQ(r.reason, "Your Twelve has enough memory for the full ACE-Step engine.");
    }
    const auto r = recommend::recommend(machine(
        {gpu("First", 12288, {Accelerator::Cuda}), gpu("Second", 12288, {Accelerator::Cuda})}));
    EXPECT_EQ(r.reason, "Your First has enough memory for the full ACE-Step engine.");
}

TEST(Recommend, VulkanWhenCudaMemoryIsUnknownOrAbsent) {
    using recommend::ace;
    const std::string vulkan =
        " works through Vulkan. Quarn uses the compact ACE-Step build, about "
        "30 seconds of music in 26 seconds on an 8 GB card.";
    check(machine({gpu("Unknown", std::nullopt, {Accelerator::Cuda}),
                   gpu("Radeon", 8192, {Accelerator::Vulkan}, GpuVendor::Amd)}),
          {TierId::Vulkan8,
           "ACE-Step on your graphics card",
           "Your Radeon" + vulkan,
           ace(SetupBackend::Vulkan, 26, true),
           {ace(SetupBackend::Cpu, 77, true)}});
    for (std::optional<std::uint64_t> mb :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{7679}}) {
        check(machine({gpu("Radeon", mb, {Accelerator::Vulkan}, GpuVendor::Amd)}),
              {TierId::Cpu,
               "ACE-Step on your processor",
               kNoCard + kCpuTail,
               ace(SetupBackend::Cpu, 77, true),
               {}});
    }
}

TEST(Recommend, ProcessorOrUnsupportedByMemory) {
    using recommend::ace;
    check(machine({}, 15360), {TierId::Cpu,
                               "ACE-Step on your processor",
                               kNoCard + kCpuTail,
                               ace(SetupBackend::Cpu, 77, true),
                               {}});
    check(machine({}, 15359), {TierId::Unsupported,
                               "This computer is below the minimum for making songs",
                               unsupported(kNoCard, 15),
                               std::nullopt,
                               {}});
    check(machine({}, 0), {TierId::Unsupported,
                           "This computer is below the minimum for making songs",
                           unsupported(kNoCard, 0),
                           std::nullopt,
                           {}});
}

TEST(Recommend, WindowsSpeeds) {
    using recommend::ace;
    using recommend::yue2;
    check(machine({}, 16384, "win32"),
          {TierId::Cpu,
           "ACE-Step on your processor",
           kNoCard + " Quarn will use your processor. It is much slower than a graphics card, "
                     "about 7 minutes per 30 seconds of music, but it works on any computer with "
                     "16 GB of memory.",
           ace(SetupBackend::Cpu, 399, true),
           {}});
    const auto r =
        recommend::recommend(machine({gpu("Mid", 8192, {Accelerator::Cuda})}, 16384, "win32"));
    EXPECT_EQ(quarn_json::to_text(r.alternatives),
              quarn_json::to_text(std::vector{yue2(SetupBackend::Cuda, 19, true),
                                              ace(SetupBackend::Cpu, 399, true)}));
    const auto big =
        recommend::recommend(machine({gpu("Big", 24576, {Accelerator::Cuda})}, 16384, "win32"));
    EXPECT_EQ(big.alternatives.at(1).seconds_per_30, 19);
}

TEST(Recommend, AppleSilicon) {
    using recommend::ace;
    using recommend::yue2;
    const auto apple = [](std::optional<std::uint64_t> budget) {
        return gpu("Apple M2", budget, {Accelerator::Metal}, GpuVendor::Apple, true);
    };
    check(machine({apple(9216)}, 16384, "darwin", "arm64"),
          {TierId::MacLarge,
           "ACE-Step on Apple Silicon",
           "Your Mac can give about 9 GB to models, enough for ACE-Step on the graphics cores. "
           "Speed on Macs has not been measured yet.",
           ace(SetupBackend::Metal, std::nullopt, false),
           {yue2(SetupBackend::Metal, std::nullopt, false)}});
    const std::string small_tail = " GB to models. That is too little for ACE-Step, so the smaller "
                                   "YuE2 model is the option. It has its own licence, which Quarn "
                                   "shows before downloading.";
    check(machine({apple(9215)}, 16384, "darwin", "arm64"),
          {TierId::MacSmall,
           "YuE2 on Apple Silicon",
           "Your Mac can give about 9" + small_tail,
           std::nullopt,
           {yue2(SetupBackend::Metal, std::nullopt, false)}});
    check(machine({apple(std::nullopt)}, 16384, "darwin", "arm64"),
          {TierId::MacSmall,
           "YuE2 on Apple Silicon",
           "Your Mac can give about 0" + small_tail,
           std::nullopt,
           {yue2(SetupBackend::Metal, std::nullopt, false)}});
    // The Intel build (also under Rosetta) and a Mac without an Apple device.
    const std::string intel = "Intel Macs have no supported graphics engine.";
    check(machine({apple(21845)}, 32768, "darwin", "x64"), {TierId::Cpu,
                                                            "ACE-Step on your processor",
                                                            intel + kCpuTail,
                                                            ace(SetupBackend::Cpu, 77, true),
                                                            {}});
    check(machine({gpu("AMD Radeon Pro 5500M", 8192, {Accelerator::Metal}, GpuVendor::Amd)}, 8192,
                  "darwin", "arm64"),
          {TierId::Unsupported,
           "This computer is below the minimum for making songs",
           unsupported(intel, 8),
           std::nullopt,
           {}});
}

TEST(HostAccelerators, FirstSeenOrderAndVulkanOnWindows) {
    EXPECT_TRUE(recommend::host_accelerators(machine({})).empty());
    EXPECT_TRUE(recommend::host_accelerators(machine({}, 1, "win32")).empty());
    const auto mixed = machine({gpu("a", 1, {Accelerator::Vulkan, Accelerator::Cuda}),
                                gpu("b", 1, {Accelerator::Cuda, Accelerator::Metal}),
                                gpu("c", 1, {Accelerator::Vulkan})});
    EXPECT_EQ(recommend::host_accelerators(mixed),
              (std::vector{Accelerator::Vulkan, Accelerator::Cuda, Accelerator::Metal}));
    EXPECT_EQ(recommend::host_accelerators(machine({gpu("a", 1, {Accelerator::Cuda})}, 1, "win32")),
              (std::vector{Accelerator::Cuda, Accelerator::Vulkan}));
    EXPECT_EQ(recommend::host_accelerators(machine({gpu("a", 1, {Accelerator::Cuda})})),
              (std::vector{Accelerator::Cuda}));
}

} // namespace

} // namespace recommend_test
