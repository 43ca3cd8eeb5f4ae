// The graphics tools' output, written by hand from the formats the tools print: several vendors,
// no device, broken and truncated output.
#include "quarn_hardware/nvidia.hpp"
#include "quarn_hardware/probe.hpp"

#include "quarn_test/support.hpp"

namespace parsers_test {

namespace {

using namespace quarn_hardware;
using probe::Accelerator;
using probe::GpuDevice;
using probe::GpuVendor;
using probe::VulkanDevice;

GpuDevice device(std::string name, GpuVendor vendor, std::optional<std::uint64_t> mb, bool unified,
                 std::vector<Accelerator> apis, std::optional<std::uint32_t> cores = std::nullopt) {
    return GpuDevice{std::move(name), vendor, mb, unified, std::move(apis), cores};
}

TEST(NvidiaSmiGpus, OneDevicePerNamedLine) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<GpuDevice> devices;
    } cases[] = {
        {"one card",
         "NVIDIA GeForce RTX 3060, 12288\n",
         {device("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, false, {Accelerator::Cuda})}},
        {"two cards, CRLF",
         "NVIDIA GeForce RTX 4090, 24564\r\nTesla T4, 15360\r\n",
         {device("NVIDIA GeForce RTX 4090", GpuVendor::Nvidia, 24564, false, {Accelerator::Cuda}),
          device("Tesla T4", GpuVendor::Nvidia, 15360, false, {Accelerator::Cuda})}},
        {"memory not available",
         "Tesla T4, [N/A]\n",
         {device("Tesla T4", GpuVendor::Nvidia, std::nullopt, false, {Accelerator::Cuda})}},
        {"empty line and blank name",
         "\n   , 4096\nQuadro P1000, 4096\n",
         {device("Quadro P1000", GpuVendor::Nvidia, 4096, false, {Accelerator::Cuda})}},
        {"no memory field",
         "A100\n",
         {device("A100", GpuVendor::Nvidia, std::nullopt, false, {Accelerator::Cuda})}},
        {"truncated after the comma",
         "NVIDIA RTX A4000, 16376\nNVIDIA RTX A4000, 16",
         {device("NVIDIA RTX A4000", GpuVendor::Nvidia, 16376, false, {Accelerator::Cuda}),
          device("NVIDIA RTX A4000", GpuVendor::Nvidia, 16, false, {Accelerator::Cuda})}},
        {"negative memory",
         "Odd Card, -5\n",
         {device("Odd Card", GpuVendor::Nvidia, std::nullopt, false, {Accelerator::Cuda})}},
        {"nothing", "", {}},
        {"only line breaks", "\n\r\n\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(probe::parse_nvidia_smi_gpus(c.text), c.devices);
    }
}

TEST(NvidiaSmiMemory, LargestTotalAndLargestUsedOverAllLines) {
    using Pair = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory("24576, 1200\n8192, 7000\n"), (Pair{24576, 7000}));
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory("12288, 512"), (Pair{12288, 512}));
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory("[N/A], [N/A]\n"), (Pair{}));
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory("8192\n"), (Pair{8192, std::nullopt}));
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory("-1, 5\n"), (Pair{std::nullopt, 5}));
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory(""), (Pair{}));
    EXPECT_EQ(nvidia::parse_nvidia_smi_memory("NVIDIA-SMI has failed because it couldn't "
                                              "communicate with the NVIDIA driver."),
              (Pair{}));

    EXPECT_EQ(nvidia::parse_nvidia_smi_used("512\n2048\n"), 2048u);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used(" 42 \r\n"), 42u);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used("[N/A]\n"), std::nullopt);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used(""), std::nullopt);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used("N/A\n300\n"), 300u);
}

constexpr const char* kVulkanNvidiaAndIntel = R"(==========
VULKANINFO
==========

Vulkan Instance Version: 1.3.239

Devices:
========
GPU0:
	apiVersion         = 1.3.242
	driverVersion      = 535.104.5.0
	vendorID           = 0x10de
	deviceID           = 0x2504
	deviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	deviceName         = NVIDIA GeForce RTX 3060
	driverID           = DRIVER_ID_NVIDIA_PROPRIETARY
GPU1:
	apiVersion         = 1.3.246
	vendorID           = 0x8086
	deviceType         = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
	deviceName         = Intel(R) UHD Graphics 770 (ADL-S GT1)
GPU2:
	apiVersion         = 1.3.246
	vendorID           = 0x10005
	deviceType         = PHYSICAL_DEVICE_TYPE_CPU
	deviceName         = llvmpipe (LLVM 15.0.6, 256 bits)
)";

TEST(VulkanSummary, DevicesWithTheirTypesWithoutSoftwareRenderers) {
    EXPECT_EQ(
        probe::parse_vulkan_summary(kVulkanNvidiaAndIntel),
        (std::vector<VulkanDevice>{
            {"NVIDIA GeForce RTX 3060", "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU"},
            {"Intel(R) UHD Graphics 770 (ADL-S GT1)", "PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU"}}));
    // A name line without a type line before it keeps an empty type; the type is used once.
    EXPECT_EQ(probe::parse_vulkan_summary("deviceName = First\r\n"
                                          "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n"
                                          "deviceName =   Second  \n"
                                          "deviceName = Third\n"),
              (std::vector<VulkanDevice>{
                  {"First", ""}, {"Second", "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU"}, {"Third", ""}}));
    // Unicode spaces around "=" are spaces too.
    EXPECT_EQ(probe::parse_vulkan_summary("deviceType\u00A0=\u3000PHYSICAL_DEVICE_TYPE_OTHER\n"
                                          "deviceName\u2003=\u2003Odd GPU\n"),
              (std::vector<VulkanDevice>{{"Odd GPU", "PHYSICAL_DEVICE_TYPE_OTHER"}}));
    EXPECT_TRUE(probe::parse_vulkan_summary("").empty());
    EXPECT_TRUE(
        probe::parse_vulkan_summary("ERROR: [Loader Message] vkCreateInstance failed\n").empty());
    // Cut off in the middle of the name line's key: nothing of that device.
    EXPECT_EQ(probe::parse_vulkan_summary("deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n"
                                          "deviceNa"),
              (std::vector<VulkanDevice>{}));
    EXPECT_EQ(probe::parse_vulkan_summary("deviceName ="), (std::vector<VulkanDevice>{}));
}

TEST(MergeVulkan, SameNameGainsVulkanOthersAreAppended) {
    auto nvidia = probe::parse_nvidia_smi_gpus("NVIDIA GeForce RTX 3060, 12288\n");
    EXPECT_EQ(
        probe::merge_vulkan(nvidia, std::string(kVulkanNvidiaAndIntel)),
        (std::vector<GpuDevice>{device("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, false,
                                       {Accelerator::Cuda, Accelerator::Vulkan}),
                                device("Intel(R) UHD Graphics 770 (ADL-S GT1)", GpuVendor::Intel,
                                       std::nullopt, true, {Accelerator::Vulkan})}));
    EXPECT_EQ(probe::merge_vulkan(nvidia, std::nullopt), nvidia);
    EXPECT_EQ(probe::merge_vulkan(nvidia, std::string()), nvidia);

    // Only an integrated AMD device.
    EXPECT_EQ(
        probe::merge_vulkan({},
                            std::string("deviceType = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n"
                                        "deviceName = AMD Radeon Graphics (RADV GFX1103_R1)\n")),
        (std::vector<GpuDevice>{device("AMD Radeon Graphics (RADV GFX1103_R1)", GpuVendor::Amd,
                                       std::nullopt, true, {Accelerator::Vulkan})}));
    // Two Vulkan devices of one name give one device; a name that differs at all gives two.
    EXPECT_EQ(probe::merge_vulkan_devices({}, {{"Card", "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU"},
                                               {"Card", "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU"},
                                               {"card", ""}}),
              (std::vector<GpuDevice>{
                  device("Card", GpuVendor::Other, std::nullopt, false, {Accelerator::Vulkan}),
                  device("card", GpuVendor::Other, std::nullopt, false, {Accelerator::Vulkan})}));
}

TEST(SystemProfiler, DisplaysOfAMac) {
    const std::string text = R"({"SPDisplaysDataType": [
      {"sppci_model": "Apple M2 Pro", "sppci_cores": "19", "spdisplays_vram": "shared"},
      {"sppci_model": "AMD Radeon Pro 5500M", "spdisplays_vram": "8 GB"},
      {"sppci_model": "Intel UHD Graphics 630", "spdisplays_vram": null,
       "spdisplays_vram_shared": "1536 MB", "sppci_cores": "n/a"},
      {"sppci_model": "Odd Card", "spdisplays_vram": "1.5 gb", "sppci_cores": "0"},
      {"sppci_model": "Numberless", "spdisplays_vram": 8},
      {"sppci_model": "", "spdisplays_vram": "4 GB"},
      {"spdisplays_vram": "4 GB"},
      "not an object",
      {"sppci_model": "  Spaced  ", "spdisplays_vram": "about 2048MB", "sppci_cores": "+7 cores"}
    ]})";
    EXPECT_EQ(
        probe::parse_system_profiler_displays(text, 32768),
        (std::vector<GpuDevice>{
            device("Apple M2 Pro", GpuVendor::Apple, 21845, true, {Accelerator::Metal}, 19),
            device("AMD Radeon Pro 5500M", GpuVendor::Amd, 8192, false, {Accelerator::Metal}),
            device("Intel UHD Graphics 630", GpuVendor::Intel, 1536, false, {Accelerator::Metal}),
            device("Odd Card", GpuVendor::Other, 1536, false, {Accelerator::Metal}),
            device("Numberless", GpuVendor::Other, std::nullopt, false, {Accelerator::Metal}),
            device("  Spaced  ", GpuVendor::Other, 2048, false, {Accelerator::Metal}, 7)}));
    // An Apple device on a machine whose memory is unknown has a budget of 0.
    EXPECT_EQ(probe::parse_system_profiler_displays(
                  R"({"SPDisplaysDataType":[{"sppci_model":"Apple M1"}]})", 0),
              (std::vector<GpuDevice>{
                  device("Apple M1", GpuVendor::Apple, 0, true, {Accelerator::Metal})}));
    for (const char* broken : {"", "{", "[]", R"({"SPDisplaysDataType": {}})", R"({"other": []})",
                               R"({"SPDisplaysDataType": [{"sppci_model": "A")"})
        EXPECT_TRUE(probe::parse_system_profiler_displays(broken, 16384).empty()) << broken;
}

TEST(ModelBudget, TwoThirdsUpTo36GiBThenThreeQuarters) {
    EXPECT_EQ(probe::model_budget(16384), 10922u);
    EXPECT_EQ(probe::model_budget(32768), 21845u);
    EXPECT_EQ(probe::model_budget(36864), 24576u);
    EXPECT_EQ(probe::model_budget(36865), 27648u);
    EXPECT_EQ(probe::model_budget(65536), 49152u);
    EXPECT_EQ(probe::model_budget(3), 2u);
    EXPECT_EQ(probe::model_budget(0), 0u);
}

TEST(VendorOf, FirstMatchingTestOnTheLowerCasedName) {
    struct Case {
        const char* name;
        GpuVendor vendor;
    } cases[] = {
        {"Intel(R) Arc A770", GpuVendor::Intel},
        {"Microsoft Basic Render Driver", GpuVendor::Other},
        {"NVIDIA RTX A4000", GpuVendor::Nvidia},
        {"My Apple GPU", GpuVendor::Other},
        {"Apple M3 Max", GpuVendor::Apple},
        {"APPLE M1", GpuVendor::Apple},
        {"GeForce GTX 1080", GpuVendor::Nvidia},
        {"AMD Radeon RX 7900 XTX", GpuVendor::Amd},
        {"Radeon Pro", GpuVendor::Amd},
        {"Intel Radeon mix", GpuVendor::Amd}, // amd/radeon is tested before intel
        {"Apple RTX", GpuVendor::Nvidia},     // nvidia words are tested first
        {"llvmpipe", GpuVendor::Other},
        {"", GpuVendor::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::vendor_of(c.name), c.vendor) << c.name;
}

TEST(PositiveNumber, WholeTextAsAPositiveFiniteNumber) {
    struct Case {
        std::optional<std::string> text;
        std::optional<double> value;
    } cases[] = {
        {"17179869184", 17179869184.0},
        {" 17179869184\n", 17179869184.0},
        {"1e3", 1000},
        {"+5", 5},
        {".5", 0.5},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"12 GB", std::nullopt},
        {"inf", std::nullopt},
        {"1e999", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"0x10", std::nullopt},
        {"++5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::positive_number(c.text), c.value) << c.text.value_or("(none)");
}

TEST(FreeDisk, AvailableBytesOfAnExistingPath) {
    quarn_test::TempDir dir;
    const auto here = nvidia::free_disk_bytes_blocking(dir.path());
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0u);
    EXPECT_EQ(nvidia::free_disk_bytes_blocking(dir / "missing"), std::nullopt)
        << "even though its parent exists";
    EXPECT_TRUE(quarn_test::run_awaitable(nvidia::free_disk_bytes(dir.path())));
    EXPECT_EQ(quarn_test::run_awaitable(nvidia::free_disk_bytes(dir / "missing")), std::nullopt);
}

} // namespace

} // namespace parsers_test
