// The desktop program for `make demo`: the same program, whose Core verifies its plug-in catalog
// with the public key named on the command line and trusts the certificate named there for the
// catalog and the pack downloads, the same catalog trust the Core harness gives a test that
// serves its own signed catalog on this machine. The catalog's address comes from
// QUARN_CATALOG_BASE, as in any build that is not official. scripts/demo/run starts it beside a
// catalog made and signed with a throwaway key at start time; the normal program takes neither
// option and keeps the build's own key. Its page starts with the features in preview switched on.
//
// With --fixed-machine the Core takes this computer for one with 16 GiB of memory and no
// graphics device (its platform, processor and processor count stay this computer's), so that
// Home recommends the same set-up, the processor one, on every machine: what the demo's road
// test walks.
//
//   quarn-desktop-demo --catalog-key=PEM --catalog-ca=PEM [--fixed-machine]
//                      [the program's own arguments]
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/runtime_host.hpp"

#include "quarn_hardware/host.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_storage/read_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The value of `--name=VALUE`, or none when `arg` is another argument.
std::optional<std::string_view> option_value(std::string_view arg, std::string_view name) {
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=')
        return std::nullopt;
    return arg.substr(name.size() + 1);
}

// This computer with 16 GiB of memory.
class FixedMachine final : public quarn_hardware::host::Host {
public:
    std::string_view platform() const override { return real_.platform(); }
    std::string_view arch() const override { return real_.arch(); }
    std::optional<std::string> env(std::string_view name) const override { return real_.env(name); }
    bool exists(const std::filesystem::path& path) const override { return real_.exists(path); }
    std::uint64_t total_memory_bytes() const override { return std::uint64_t{16} << 30; }
    std::optional<std::string> cpu_model() const override { return real_.cpu_model(); }
    std::size_t logical_cores() const override { return real_.logical_cores(); }

private:
    quarn_hardware::host::SystemHost real_;
};

// Finds no graphics tool, so the report lists no graphics device.
class NoGraphicsTools final : public quarn_hardware::host::Runner {
public:
    boost::asio::awaitable<std::optional<std::string>>
    run(std::string, std::vector<std::string>) const override {
        co_return std::nullopt;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> key_file;
    std::optional<std::string> ca_file;
    bool fixed_machine = false;
    // The program sees every other argument, in order.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (auto v = option_value(argv[i], "--catalog-key"))
            key_file = std::string(*v);
        else if (auto v = option_value(argv[i], "--catalog-ca"))
            ca_file = std::string(*v);
        else if (std::string_view(argv[i]) == "--fixed-machine")
            fixed_machine = true;
        else
            rest.push_back(argv[i]);
    }
    if (!key_file || !ca_file) {
        std::fputs("quarn-desktop-demo: --catalog-key=PEM and --catalog-ca=PEM are required\n",
                   stderr);
        return 2;
    }
    quarn_trust::catalog::CatalogTrust trust;
    auto key = quarn_storage::read_whole_file(*key_file);
    auto ca = quarn_storage::read_whole_file(*ca_file);
    if (!key || !ca) {
        std::fprintf(stderr, "quarn-desktop-demo: %s cannot be read\n",
                     (!key ? *key_file : *ca_file).c_str());
        return 2;
    }
    trust.key = std::move(*key);
    trust.ca_pem = std::move(*ca);
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> machine;
    if (fixed_machine)
        machine = std::make_shared<quarn_hardware::host_facts::HostFacts>(
            std::make_shared<FixedMachine>(), std::make_shared<NoGraphicsTools>());
    quarn_desktop_lib::embedded_core::CoreProcess::set_host_factory([trust, machine] {
        return machine ? quarn_desktop_lib::embedded_core::host::runtime_host(trust, machine)
                       : quarn_desktop_lib::embedded_core::host::runtime_host(trust);
    });
    rest.push_back(nullptr);
    // A newcomer sees the whole program: the page turns the preview switches on at the first
    // start of the demo's profile.
    return quarn_desktop_lib::run(static_cast<int>(rest.size()) - 1, rest.data(),
                                  {"window.__QUARN_PREVIEWS_ON__ = true;"});
}
