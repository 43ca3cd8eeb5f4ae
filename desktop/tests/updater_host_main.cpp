// The desktop program whose updater verifies releases with the public key named on its command
// line and trusts the certificate named there for its feed: what a test needs to serve a signed
// release feed of its own on this machine. The feed's address comes from QUARN_WEVO_FEED_BASE,
// as in any build that is not official. The Core is the normal program's.
//
//   quarn_updater_e2e_host --release-key=PEM --feed-ca=PEM [the program's own arguments]
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/updater_start.hpp"

#include "quarn_storage/read_file.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    quarn_desktop_lib::updater_start::Overrides overrides;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool key = arg.starts_with("--release-key=");
        if (!key && !arg.starts_with("--feed-ca=")) {
            rest.push_back(argv[i]);
            continue;
        }
        const std::string file(arg.substr(arg.find('=') + 1));
        auto text = quarn_storage::read_whole_file(file);
        if (!text) {
            std::fprintf(stderr, "quarn_updater_e2e_host: %s cannot be read\n", file.c_str());
            return 2;
        }
        (key ? overrides.release_key.emplace() : overrides.ca_pem) = std::move(*text);
    }
    quarn_desktop_lib::updater_start::set_overrides(std::move(overrides));
    rest.push_back(nullptr);
    return quarn_desktop_lib::run(static_cast<int>(rest.size()) - 1, rest.data());
}
