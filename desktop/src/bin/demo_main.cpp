// The desktop program for `make demo`: the same program, whose Core verifies its plug-in catalog
// with the public key named on the command line and trusts the certificate named there for the
// catalog and the pack downloads, the same catalog trust the Core harness gives a test that
// serves its own signed catalog on this machine. The catalog's address comes from
// QUARN_CATALOG_BASE, as in any build that is not official. scripts/demo/run starts it beside a
// catalog made and signed with a throwaway key at start time; the normal program takes neither
// option and keeps the build's own key.
//
//   quarn-desktop-demo --catalog-key=PEM --catalog-ca=PEM [the program's own arguments]
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/runtime_host.hpp"

#include "quarn_storage/read_file.hpp"

#include <cstdio>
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

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> key_file;
    std::optional<std::string> ca_file;
    // The program sees every other argument, in order.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (auto v = option_value(argv[i], "--catalog-key"))
            key_file = std::string(*v);
        else if (auto v = option_value(argv[i], "--catalog-ca"))
            ca_file = std::string(*v);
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
    quarn_desktop_lib::core_host::CoreProcess::set_host_factory(
        [trust] { return quarn_desktop_lib::core_host::host::runtime_host(trust); });
    rest.push_back(nullptr);
    return quarn_desktop_lib::run(static_cast<int>(rest.size()) - 1, rest.data());
}
