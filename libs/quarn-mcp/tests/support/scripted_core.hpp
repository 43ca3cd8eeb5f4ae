#pragma once
// A Core client whose answers a test scripts per channel, recording every call in order: the
// tool layer's decisions (which channels, which arguments, in which order) seen from the Core's
// side. The real Core is the program tests' (program_core_test.cpp).
#include "quarn_mcp/core_client.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mcp_test {

struct Call {
    std::string channel;
    std::string args; // compact JSON text of the positional arguments
};

class ScriptedCore final : public quarn_mcp::core_client::CoreClient {
public:
    using Answer = std::function<quarn_mcp::core_client::CoreResult(const quarn_json::Array&)>;

    void on(const std::string& channel, Answer answer) { answers_[channel] = std::move(answer); }
    // The channel answers this JSON text as its data.
    void reply(const std::string& channel, const std::string& json) {
        auto v = *quarn_json::parse(json);
        on(channel, [v](const quarn_json::Array&) { return v; });
    }
    void fail(const std::string& channel, quarn_mcp::core_client::CoreCallError e) {
        on(channel, [e](const quarn_json::Array&) { return std::unexpected(e); });
    }

    quarn_mcp::core_client::CoreResult invoke(std::string_view channel,
                                              quarn_json::Array args) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(
                {std::string(channel), quarn_json::to_string(quarn_json::Value(args))});
            auto it = answers_.find(std::string(channel));
            if (it != answers_.end()) answer = it->second;
        }
        if (!answer)
            return std::unexpected(quarn_mcp::core_client::CoreCallError::channel(
                "No handler registered for '" + std::string(channel) + "'"));
        return answer(args);
    }
    std::vector<std::string> secrets() override { return secrets_; }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> channels() {
        std::vector<std::string> out;
        for (const auto& c : calls())
            out.push_back(c.channel);
        return out;
    }

    std::vector<std::string> secrets_;

private:
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Call> calls_;
};

inline quarn_json::Value json(std::string_view text) {
    auto v = quarn_json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

} // namespace mcp_test
