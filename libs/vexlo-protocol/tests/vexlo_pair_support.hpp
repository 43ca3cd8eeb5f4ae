#pragma once
// What the sibling pairing tests share: a plain replacing writer for the pairs file, and the
// names they use.
#include "vexlo_protocol/memo.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_protocol/routes.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_test/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace pair_test {

namespace fs = std::filesystem;
using namespace vexlo_protocol;
using namespace vexlo_protocol::pair;
using quarn_test::TempDir;

// Writes through a plain replace; the Core's own writer is tested with the Core.
class PlainWrite final : public store::AtomicWrite {
public:
    std::expected<void, std::error_code> write(const fs::path& path,
                                               std::string_view bytes) const override {
        const auto tmp = path.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) return std::unexpected(std::error_code(errno, std::generic_category()));
            out << bytes;
            if (!out.flush()) return std::unexpected(std::error_code(EIO, std::generic_category()));
        }
        if (std::rename(tmp.c_str(), path.c_str()) != 0)
            return std::unexpected(std::error_code(errno, std::generic_category()));
        return {};
    }
};

} // namespace pair_test
