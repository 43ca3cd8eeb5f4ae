#pragma once
// The real Core for the bridge's tests: the Core harness on a profile whose agent connections are
// on (so the Core writes "agent-endpoint.json") with the fake first-generation engine, its takes
// held so that queued entries stay where a test can count them; the user's approvals given
// through the harness's gesture road.
#include "bridge.hpp"

#include "quarn_mcp/core_client.hpp"

#include "quarn_test/fake_engine_pack.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_test/wav.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mcp_test {

namespace fs = std::filesystem;
using quarn_json::Value;

// 0.1 s of 44.1 kHz 16-bit mono silence.
inline std::string tiny_wav() {
    return quarn_test::wav::file({quarn_test::wav::kPcm, 1, 44100, 16},
                                 std::string(4410 * 2, '\0'));
}

// The profile: agent connections on, the write switch as asked, three library tracks and the
// fake engine with its takes held.
inline fs::path make_profile(const fs::path& root, bool writes) {
    const fs::path profile = root / "Quarn";
    fs::create_directories(profile / "tracks");
    quarn_test::write_file(profile / "agent-connections.json", R"({"enabled":true})");
    quarn_test::write_file(profile / "agent-policy.json",
                           writes ? R"({"writeTools":true})" : R"({"writeTools":false})");
    quarn_json::Array tracks;
    for (int i = 1; i <= 3; ++i) {
        const std::string id = "01hf7yat00aaaaaaaa0000000" + std::to_string(i);
        const fs::path folder = profile / "tracks" / id;
        quarn_test::write_file(folder / "audio.wav", tiny_wav());
        tracks.emplace_back(quarn_json::Object{{"id", id},
                                               {"createdAt", 1'700'000'000'000 + i},
                                               {"updatedAt", 1'700'000'000'000 + i},
                                               {"name", "Track " + std::to_string(i)},
                                               {"prompt", "warm synthwave"},
                                               {"filePath", (folder / "audio.wav").native()},
                                               {"format", "wav"},
                                               {"rating", 0},
                                               {"tags", quarn_json::Array{}}});
    }
    quarn_json::Object doc{{"version", 1},
                           {"tracks", std::move(tracks)},
                           {"folders", quarn_json::Array{}},
                           {"prompts", quarn_json::Array{}}};
    quarn_test::write_file(profile / "tracks" / "library.json", quarn_json::to_string(Value(doc)));

    quarn_test::install_fake_engine(profile, root / "ace", QUARN_FAKE_SIDECAR, QUARN_APP_VERSION,
                                    true);
    return profile;
}

// The harness on that profile, until the test ends.
class Core {
public:
    Core(const fs::path& root, bool writes) : profile_(make_profile(root, writes)) {
        quarn_test::write_file(root / "dist" / "index.html", "<!doctype html>");
        harness_.emplace(std::vector<std::string>{QUARN_CORE_HARNESS, "--dist",
                                                  (root / "dist").string(), "--profile",
                                                  profile_.string(), "--confirm"},
                         mcp_test::Env{});
        // Its log lines come first; the addresses are the line with "core" and "token".
        Value info;
        while (!info.is_object()) {
            const auto line = harness_->read_line();
            if (!line)
                throw std::runtime_error("the harness did not start: " + harness_->error_text());
            auto parsed = quarn_json::parse(*line);
            if (parsed && parsed->is_object() && parsed->get_object().contains("core") &&
                parsed->get_object().contains("token"))
                info = std::move(*parsed);
        }
        url_ = std::string(info.at("core").get_string());
        token_ = std::string(info.at("token").get_string());
        page_ = std::string(info.at("page").get_string());
        page_port_ = static_cast<std::uint16_t>(std::stoul(page_.substr(page_.rfind(':') + 1)));
    }
    ~Core() {
        harness_->close_input();
        harness_->wait();
    }

    const fs::path& profile() const { return profile_; }
    // The harness's page server, where the gesture road is.
    const std::string& page() const { return page_; }
    bool endpoint_written() const {
        return quarn_test::eventually([&] { return fs::exists(profile_ / "agent-endpoint.json"); });
    }
    // A channel call with the shell's own token.
    quarn_mcp::core_client::CoreResult shell(std::string_view channel,
                                             quarn_json::Array args = {}) {
        return quarn_mcp::core_client::HttpCoreClient(url_, token_)
            .invoke(channel, std::move(args));
    }
    // The same channel call with the agent token the endpoint file names.
    quarn_mcp::core_client::CoreResult agent(std::string_view channel,
                                             quarn_json::Array args = {}) {
        auto file = *quarn_json::parse(quarn_test::read_file(profile_ / "agent-endpoint.json"));
        return quarn_mcp::core_client::HttpCoreClient(std::string(file.at("url").get_string()),
                                                      std::string(file.at("token").get_string()))
            .invoke(channel, std::move(args));
    }
    // The user approves in the desktop application.
    bool confirm(const std::string& approval_id) {
        HttpConnection c(page_port_);
        const auto a = c.request("POST", "/__gesture", {{"content-type", "application/json"}},
                                 R"({"channel":"approvals:confirm","args":[)" +
                                     quarn_json::to_string(Value(approval_id)) + "]}");
        auto reply = quarn_json::parse(a.body);
        return reply && reply->is_object() && reply->at("ok") == Value(true) &&
               reply->at("data").at("confirmed") == Value(true);
    }
    std::size_t queue_entries() {
        auto snapshot = shell("queue:snapshot");
        if (!snapshot) return 9999;
        return snapshot->at("entries").get_array().size();
    }

private:
    fs::path profile_;
    std::optional<Child> harness_;
    std::string url_;
    std::string token_;
    std::string page_;
    std::uint16_t page_port_ = 0;
};

} // namespace mcp_test
