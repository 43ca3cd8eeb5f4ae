#include "quarn_sidecar/secret.hpp"

#include "quarn_json/ascii.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace quarn_sidecar::secret {

std::string session_secret() {
    std::array<unsigned char, 24> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The kernel's generator cannot fail once seeded; a secret that is not secret
            // would be worse than stopping.
            std::fputs("quarn_sidecar: getrandom failed\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return quarn_json::ascii::to_hex(bytes.data(), bytes.size());
}

} // namespace quarn_sidecar::secret
