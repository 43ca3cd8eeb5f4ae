// The style adapter library in a process of its own, for the power-cut test of its store
// (adapters_test.cpp), which has it kill itself at a step of its choosing.
//
//   quarn_adapters_cut_probe <adapters root> <sources folder> <seed> <kill at> work|check
//
// It opens the library over the root (its start-up sweep included) and tells what it found; in
// "work" it then waits for a byte (or the end) on file descriptor 4 and imports and removes
// adapters at random, the sources being the files and PEFT folders of the sources folder, until
// it dies at step <kill at> (0: never) or has done its rounds. "check" ends after telling.
//
// Facts, one line each on file descriptor 3, in the order they happened:
//   record <id> <intact 0|1>          a record the start lists, and whether its folder in "items"
//                                     holds its files with their digests and sizes
//   ready                             the start is over
//   importing <source> / imported <source> <id>   an import began / returned
//   removing <id> / removed <id>                  a removal began / returned true
//   synced-file, synced-folder                    what reached the device (quarn_test/power_cut)
#include "quarn_adapters/library.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/power_cut.hpp"
#include "quarn_test/run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;
using namespace quarn_adapters::library;
using quarn_contract::adapters::AdapterImportDisclosure;

// The record's folder holds its files, and they are what its id says.
bool intact(const fs::path& items, const ImportedAdapterRecord& record) {
    for (const auto& f : record.files) {
        auto hashed =
            quarn_storage::hash::sha256_file_capped_blocking(items / record.id / f.name, f.bytes);
        if (!hashed || hashed->digest != f.sha256 || hashed->bytes != f.bytes) return false;
    }
    return record_id(record.format, record.files) == record.id;
}

} // namespace

int main(int argc, char** argv) {
    quarn_test::probe_server::serve_if_asked(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <root> <sources> <seed> <kill at> work|check\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path sources = argv[2];
    std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    const auto kill_at = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    const std::string_view mode = argv[5];
    cut::probe::watch(root, kill_at);

    std::vector<fs::path> offered;
    for (const auto& e : fs::directory_iterator(sources))
        offered.push_back(e.path());
    std::sort(offered.begin(), offered.end());

    std::uint64_t now = 1'700'000'000'000;
    const auto library = AdapterLibrary::with_clock(root, [&now] { return ++now; });
    auto listed = quarn_test::run_awaitable(library.list());
    if (!listed) {
        std::fprintf(stderr, "list: %s\n", listed.error().display().c_str());
        std::_Exit(1);
    }
    for (const auto& r : *listed)
        cut::probe::tell("record " + r.id + " " + (intact(library.items(), r) ? "1" : "0"));
    cut::probe::tell("ready");
    if (mode != "work") std::_Exit(0);
    cut::probe::wait_for_go();
    cut::probe::count_steps();

    for (int i = 0; i < 200; ++i) {
        auto now_listed = quarn_test::run_awaitable(library.list());
        if (!now_listed) std::_Exit(1);
        if (random() % 3 != 0 || now_listed->empty()) {
            const auto pick = random() % offered.size();
            const fs::path& source = offered[pick];
            AdapterImportDisclosure disclosure;
            disclosure.details.display_name = "style " + std::to_string(pick);
            disclosure.acknowledged_at = 1'700'000'000'000;
            cut::probe::tell("importing " + source.filename().string());
            auto imported = quarn_test::run_awaitable(library.import(source, disclosure));
            if (imported)
                cut::probe::tell("imported " + source.filename().string() + " " + imported->id);
        } else {
            const std::string id = (*now_listed)[random() % now_listed->size()].id;
            cut::probe::tell("removing " + id);
            auto removed = quarn_test::run_awaitable(library.remove(id));
            if (removed && *removed) cut::probe::tell("removed " + id);
        }
    }
    std::_Exit(0);
}
