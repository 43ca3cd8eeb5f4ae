#pragma once
// A machine made of recorded answers: `FakeHost` gives fixed facts, environment and files,
// `FakeRunner` answers each command line with its recorded output (none for a tool it does not
// know, as for a missing tool) and remembers what was asked.
#include "quarn_hardware/host.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quarn_hardware::fakes {

class FakeHost final : public host::Host {
public:
    std::string platform_ = "linux";
    std::string arch_ = "x64";
    std::map<std::string, std::string> env_;
    std::set<std::string> files_;
    std::uint64_t memory_bytes_ = 34359738368; // 32 GiB
    std::optional<std::string> cpu_ = "Test CPU";
    std::size_t cores_ = 8;

    std::string_view platform() const override { return platform_; }
    std::string_view arch() const override { return arch_; }
    std::optional<std::string> env(std::string_view name) const override {
        auto it = env_.find(std::string(name));
        if (it == env_.end()) return std::nullopt;
        return it->second;
    }
    bool exists(const std::filesystem::path& path) const override {
        return files_.contains(path.string());
    }
    std::uint64_t total_memory_bytes() const override { return memory_bytes_; }
    std::optional<std::string> cpu_model() const override { return cpu_; }
    std::size_t logical_cores() const override { return cores_; }
};

class FakeRunner final : public host::Runner {
public:
    // The output `program` with `args` gives; a command line without an answer gives none.
    void answer(std::string program, std::vector<std::string> args, std::string output) {
        answers_[key(program, args)] = std::move(output);
    }

    boost::asio::awaitable<std::optional<std::string>>
    run(std::string program, std::vector<std::string> args) const override {
        const auto k = key(program, args);
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(k);
        }
        // Let other branches run first, as a real tool would.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        auto it = answers_.find(k);
        if (it == answers_.end()) co_return std::nullopt;
        co_return it->second;
    }

    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    static std::string key(const std::string& program, const std::vector<std::string>& args) {
        std::string k = program;
        for (const auto& a : args)
            k += " " + a;
        return k;
    }

private:
    std::map<std::string, std::string> answers_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

inline const std::vector<std::string> kNvidiaGpus{"--query-gpu=name,memory.total",
                                                  "--format=csv,noheader,nounits"};
inline const std::vector<std::string> kVulkanSummary{"--summary"};

} // namespace quarn_hardware::fakes
