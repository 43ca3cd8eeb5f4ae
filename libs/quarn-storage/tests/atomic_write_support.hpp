#pragma once
// What the atomic replacement tests share: a folder's entries, the shape of a unique temporary's
// name, options in one call, and the blocking and asynchronous forms each case runs through.
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/blocking.hpp"

#include "test_support.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace atomic_write_test {

namespace fs = std::filesystem;
using quarn_storage::atomic::AtomicOptions;
using quarn_storage::atomic::AtomicWrite;
using quarn_storage::atomic::Durability;
using quarn_storage::atomic::Result;
using quarn_storage::atomic::tmp_sibling;
using quarn_storage::atomic::TmpName;
using quarn_storage::atomic::blocking::write_atomic_blocking;
using quarn_storage::testing::file_mode;
using quarn_storage::testing::pattern_bytes;
using quarn_storage::testing::read_file;
using quarn_storage::testing::run_awaitable;
using quarn_storage::testing::ScopedUmask;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

inline std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

inline bool is_unique_tmp_of(const fs::path& tmp, const fs::path& target) {
    const std::string t = tmp.native();
    const std::string prefix = target.native() + ".";
    if (t.size() != prefix.size() + 36 + 4 || t.compare(0, prefix.size(), prefix) != 0 ||
        !t.ends_with(".tmp")) {
        return false;
    }
    const std::string uuid = t.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

inline AtomicOptions opts(TmpName name, bool remove_tmp_on_error,
                          Durability durability = Durability::Synced,
                          std::optional<std::uint32_t> mode = std::nullopt) {
    AtomicOptions o;
    o.tmp_name = name;
    o.remove_tmp_on_error = remove_tmp_on_error;
    o.durability = durability;
    o.mode = mode;
    return o;
}

// The blocking and the asynchronous forms must behave the same, so most cases run through both.
struct WriteForm {
    const char* name;
    Result (*write)(const fs::path&, const std::string&, const AtomicOptions&);
};
inline constexpr WriteForm kWriteForms[] = {
    {"blocking", [](const fs::path& t, const std::string& c,
                    const AtomicOptions& o) { return write_atomic_blocking(t, c, o); }},
    {"async",
     [](const fs::path& t, const std::string& c, const AtomicOptions& o) {
         return run_awaitable(quarn_storage::atomic::write_atomic(t, c, o));
     }},
};

struct StepForm {
    const char* name;
    Result (*stage)(const AtomicWrite&, const std::string&);
    Result (*commit)(const AtomicWrite&);
    Result (*discard)(const AtomicWrite&);
};
inline constexpr StepForm kStepForms[] = {
    {"blocking", [](const AtomicWrite& w, const std::string& c) { return w.stage_blocking(c); },
     [](const AtomicWrite& w) { return w.commit_blocking(); },
     [](const AtomicWrite& w) { return w.discard_blocking(); }},
    {"async", [](const AtomicWrite& w, const std::string& c) { return run_awaitable(w.stage(c)); },
     [](const AtomicWrite& w) { return run_awaitable(w.commit()); },
     [](const AtomicWrite& w) { return run_awaitable(w.discard()); }},
};

} // namespace atomic_write_test
