// Importing a 176 MB safetensors style adapter into the adapter library, beside `cp` of the file
// followed by `sha256sum` (and by `openssl dgst -sha256`) of the copy, in interleaved rounds. The
// import does what the anchor does in one pass (copy and hash) plus the header check, the move into
// "items" and the synced rewrite of "library.json"; each round imports into a fresh library root,
// and the anchor copies to a fresh name, so neither finds its earlier result. The source stays in
// the page cache after the first round, as it would after the user's own download.
#include "quarn_adapters/store.hpp"
#include "quarn_desktop_lib/allocator.hpp"

#include "rounds.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quarn_async/blocking.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarn_adapters::library::AdapterLibrary;

constexpr std::uint64_t kDataBytes = 176'000'000;
constexpr std::uint64_t kTensorBytes = 100'000; // 1,760 F16 tensors of 50,000 elements

// A LoRA-shaped file: many F16 tensors tiling the data section, with pseudo-random weights.
bool write_adapter(const fs::path& path) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    for (std::uint64_t begin = 0, i = 0; begin < kDataBytes; begin += kTensorBytes, ++i)
        header += ",\"base_model.layers." + std::to_string(i) +
                  ".lora_A.weight\":{\"dtype\":\"F16\",\"shape\":[50000],\"data_offsets\":[" +
                  std::to_string(begin) + "," + std::to_string(begin + kTensorBytes) + "]}";
    header += "}";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i)
        out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
    out << header;
    std::string block(1 << 20, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::uint64_t written = 0; written < kDataBytes;) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            for (int b = 0; b < 8; ++b)
                block[i + static_cast<std::size_t>(b)] = static_cast<char>(state >> (8 * b));
        }
        const auto take = std::min<std::uint64_t>(block.size(), kDataBytes - written);
        out.write(block.data(), static_cast<std::streamsize>(take));
        written += take;
    }
    return static_cast<bool>(out.flush());
}

// One import on a private context, as the Core runs it (file work on the blocking pool).
bool import_once(const fs::path& root, const fs::path& source) {
    const auto library = AdapterLibrary::with_system_clock(root);
    quarn_contract::adapters::AdapterImportDisclosure disclosure;
    disclosure.details.display_name = "Bench Style";
    disclosure.acknowledged_at = 1;
    bool ok = false;
    std::exception_ptr error;
    {
        boost::asio::io_context ctx;
        boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> {
                auto imported = co_await library.import(source, disclosure);
                if (!imported) {
                    std::fprintf(stderr, "import: %s\n", imported.error().display().c_str());
                    co_return;
                }
                // The whole file was taken in: its managed copy holds every byte.
                ok = imported->bytes == fs::file_size(source) &&
                     fs::file_size(library.items() / imported->id / imported->files[0].name) ==
                         imported->bytes;
            },
            [&](std::exception_ptr e) { error = e; });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    return ok && !error;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string dir = (fs::temp_directory_path() / "quarn-bench-adapter-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = dir;
    const fs::path source = folder / "style.safetensors";
    if (!write_adapter(source)) {
        std::fprintf(stderr, "could not write %s\n", source.c_str());
        return 1;
    }
    std::printf("source: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(source)));

    int round = 0;
    const fs::path copy = folder / "copy.safetensors";
    // cp and a hash of the copy; coreutils' sha256sum has no SHA extensions, OpenSSL (which the
    // import's hash is) uses them where the processor has them, so both are shown.
    auto copy_and_hash = [&](std::vector<std::string> hash) {
        return [&, hash](std::optional<double>& ms) {
            std::error_code ec;
            fs::remove(copy, ec);
            auto args = hash;
            args.push_back(copy.string());
            const auto start = std::chrono::steady_clock::now();
            const bool ok = rounds::run_quiet({"cp", source.string(), copy.string()}) &&
                            rounds::run_quiet(args);
            ms = since(start);
            return ok;
        };
    };
    const auto medians =
        rounds::compare("import of a 176 MB safetensors adapter",
                        {{"import",
                          [&](std::optional<double>& ms) {
                              const fs::path root = folder / ("library-" + std::to_string(round++));
                              const auto start = std::chrono::steady_clock::now();
                              const bool ok = import_once(root, source);
                              ms = since(start);
                              std::error_code ec;
                              fs::remove_all(root, ec);
                              return ok;
                          }},
                         {"cp+openssl", copy_and_hash({"openssl", "dgst", "-sha256"})},
                         {"cp+sha256sum", copy_and_hash({"sha256sum"})}});
    if (medians && (*medians)[1] > 0)
        std::printf("import / cp+openssl: %.3f\n", (*medians)[0] / (*medians)[1]);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
