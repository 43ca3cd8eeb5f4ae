#pragma once
// The probes as the tests answer them: locks as set, free space from the real volume unless a
// figure is set, hard links and identities as the system gives them unless told to fail, instant
// sleeps, and every progress call recorded.
#include "quarn_adopt/probes.hpp"

#include <sys/statvfs.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace quarn_adopt_test {

namespace fs = std::filesystem;
using quarn_adopt::probes::FileId;
using quarn_adopt::probes::LockState;

class ProbeDouble : public quarn_adopt::probes::Probes {
public:
    LockState electron = quarn_adopt::probes::Free{};
    LockState wevo = quarn_adopt::probes::Free{};
    std::vector<std::string> lock_calls;
    std::optional<std::uint64_t> free_space; // none: the volume's own figure
    std::map<fs::path, std::uint64_t> free_space_of;
    bool links_fail = false;
    std::map<std::string, std::string> env;
    std::optional<std::string> data_dir;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> on_sleep; // with the number of sleeps so far
    std::vector<std::pair<fs::path, std::uint64_t>> free_asked;
    std::vector<std::pair<std::size_t, fs::path>> files;
    std::function<std::expected<void, std::error_code>(std::size_t, const fs::path&)> on_file;
    std::function<void(const fs::path&)> on_verify;
    std::function<std::expected<FileId, std::error_code>(const fs::path&)> identity;

    LockState electron_lock(const fs::path& profile) override {
        lock_calls.push_back("electron " + profile.string());
        return electron;
    }
    LockState wevo_lock(const fs::path& profile) override {
        lock_calls.push_back("wevo " + profile.string());
        return wevo;
    }
    std::expected<std::uint64_t, std::error_code> free_bytes(const fs::path& folder) override {
        auto answer = free_bytes_of(folder);
        if (answer) free_asked.emplace_back(folder, *answer);
        return answer;
    }
    std::expected<std::uint64_t, std::error_code> free_bytes_of(const fs::path& folder) {
        if (auto it = free_space_of.find(folder); it != free_space_of.end()) return it->second;
        if (free_space) return *free_space;
        struct statvfs st {};
        if (::statvfs(folder.c_str(), &st) != 0)
            return std::unexpected(std::error_code(errno, std::system_category()));
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    std::expected<FileId, std::error_code> file_id(const fs::path& path) override {
        if (identity) return identity(path);
        return Probes::file_id(path);
    }
    std::expected<void, std::error_code> link(const fs::path& existing,
                                              const fs::path& created) override {
        if (links_fail) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
        return Probes::link(existing, created);
    }
    std::optional<std::string> data_dir_override() override { return data_dir; }
    std::optional<std::string> dir_override(std::string_view variable) override {
        if (auto it = env.find(std::string(variable)); it != env.end()) return it->second;
        return std::nullopt;
    }
    void sleep(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        if (on_sleep) on_sleep(sleeps.size());
    }
    std::expected<void, std::error_code> before_file(std::size_t index,
                                                     const fs::path& source) override {
        files.emplace_back(index, source);
        if (on_file) return on_file(index, source);
        return {};
    }
    void before_verify(const fs::path& backup) override {
        if (on_verify) on_verify(backup);
    }
};

// The probes with nothing but the host-supplied operations answered, so the defaults run.
class DefaultProbes : public quarn_adopt::probes::Probes {
public:
    LockState electron_lock(const fs::path&) override { return quarn_adopt::probes::Free{}; }
    LockState wevo_lock(const fs::path&) override { return quarn_adopt::probes::Free{}; }
    std::expected<std::uint64_t, std::error_code> free_bytes(const fs::path&) override {
        return std::uint64_t{1} << 50;
    }
    std::expected<void, std::error_code> before_file(std::size_t, const fs::path&) override {
        return {};
    }
};

} // namespace quarn_adopt_test
