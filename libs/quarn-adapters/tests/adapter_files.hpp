#pragma once
// Small real adapter files for the store's tests: a valid safetensors file of one U8 tensor,
// PEFT folders, and a library opened on a temporary root with a clock the test sets.
#include "quarn_adapters/store.hpp"

#include "quarn_test/run.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn_adapters_test {

namespace fs = std::filesystem;
using quarn_adapters::library::AdapterLibrary;
using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::adapters::ImportedAdapterRecord;

using quarn_test::safetensors_bytes;

inline const std::string kConfig = R"({"r":8,"lora_alpha":16})";

inline AdapterImportDisclosure disclosure(std::string name, std::int64_t acknowledged_at = 1000) {
    AdapterImportDisclosure d;
    d.details.display_name = std::move(name);
    d.acknowledged_at = acknowledged_at;
    return d;
}

class StoreFixture : public ::testing::Test {
protected:
    fs::path root() const { return dir.path() / "adapters"; }

    AdapterLibrary open() {
        return AdapterLibrary::with_clock(root(), [now = now] { return now->load(); });
    }

    // A file under the test folder, parents created.
    fs::path file(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / "src" / name;
        quarn_test::write_file(path, bytes);
        return path;
    }

    fs::path peft(const std::string& name, const std::string& weights,
                  const std::string& config = kConfig) {
        const auto folder = dir.path() / "src" / name;
        quarn_test::write_file(folder / "adapter_model.safetensors", weights);
        quarn_test::write_file(folder / "adapter_config.json", config);
        return folder;
    }

    std::expected<ImportedAdapterRecord, quarn_adapters::error::AdapterError>
    import(const AdapterLibrary& library, const fs::path& source,
           const AdapterImportDisclosure& d = disclosure("Style")) {
        return quarn_test::run_awaitable(library.import(source, d));
    }

    std::string error_of(
        const std::expected<ImportedAdapterRecord, quarn_adapters::error::AdapterError>& result) {
        return result ? std::string("(imported)") : result.error().display();
    }

    std::vector<std::string> staging() const { return quarn_test::entries(root() / ".staging"); }

    quarn_test::TempDir dir;
    std::shared_ptr<std::atomic<std::uint64_t>> now =
        std::make_shared<std::atomic<std::uint64_t>>(1700000000000);
};

} // namespace quarn_adapters_test
