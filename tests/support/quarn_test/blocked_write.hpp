#pragma once
// Makes the next atomic write of one document fail, whoever runs the test (root included): when
// the writer has staged its temporary beside the document and is about to rename it into place,
// a folder with an entry takes the document's place, so the rename is refused, and so is every
// later write until the test takes the folder away. Writes of other documents pass; given a text,
// only a write whose staged document holds it is the one stopped. The writer's "atomic.staged"
// point is where this steps in.
#include "quarn_storage/crash_point.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quarn_test {

class BlockedWrite {
public:
    explicit BlockedWrite(std::filesystem::path document, std::string holding = {}) {
        target() = std::move(document);
        holding_text() = std::move(holding);
        quarn_storage::crash_point::set_handler(&step_in);
    }
    ~BlockedWrite() {
        quarn_storage::crash_point::set_handler(nullptr);
        target().clear();
        holding_text().clear();
    }
    BlockedWrite(const BlockedWrite&) = delete;
    BlockedWrite& operator=(const BlockedWrite&) = delete;

    // True once a write of the document was stopped.
    bool reached() const { return target().empty(); }

private:
    static std::filesystem::path& target() {
        static std::filesystem::path path;
        return path;
    }
    static std::string& holding_text() {
        static std::string text;
        return text;
    }

    // A temporary of the document is staged (its name starts with the document's and a dot)
    // and holds the text looked for.
    static bool staged(const std::filesystem::path& document) {
        namespace fs = std::filesystem;
        const std::string prefix = document.filename().string() + ".";
        std::error_code ec;
        for (auto it = fs::directory_iterator(document.parent_path(), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
            if (holding_text().empty()) return true;
            std::ifstream in(it->path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (text.find(holding_text()) != std::string::npos) return true;
        }
        return false;
    }

    static void step_in(std::string_view point) {
        auto& document = target();
        if (point != "atomic.staged" || document.empty() || !staged(document)) return;
        std::error_code ec;
        std::filesystem::remove(document, ec);
        std::filesystem::create_directories(document / "in-the-way", ec);
        document.clear();
    }
};

} // namespace quarn_test
