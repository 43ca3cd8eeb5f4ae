// The program's Core (the Core harness, a child process, with the fake trainer and stem separator
// installed) called over its own route with arguments of the wrong JSON type: an id, a name or a
// level given as null, a number, an object, an array or a boolean, a settings patch that is not
// one. Each call is refused with "<argument> is invalid" and changes nothing; read as the
// renderer's String() of the value, the calls acted on "null" or "12345" and answered success.
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace channel_arguments_core_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

class Core {
public:
    Core() {
        fs::create_directories(tmp_.path() / "dist");
        std::ofstream(tmp_.path() / "dist" / "index.html") << "<!doctype html>";
        quarn_process::Spec spec;
        spec.program = QUARN_CORE_HARNESS;
        spec.args = {"--dist",
                     (tmp_.path() / "dist").string(),
                     "--profile",
                     (tmp_.path() / "profile").string(),
                     "--training-sidecar",
                     "ok",
                     "--stem-separator",
                     "ok",
                     "--unpackaged"};
        spec.in = quarn_process::Stdio::pipe();
        spec.out = quarn_process::Stdio::pipe();
        auto launched = quarn_process::launch(spec);
        if (!launched) throw std::runtime_error("the harness did not start");
        process_ = launched->process;
        in_ = std::move(launched->in);
        out_ = std::move(launched->out);
        for (;;) {
            std::string line;
            char c;
            ssize_t n = 0;
            while ((n = ::read(out_.get(), &c, 1)) == 1 && c != '\n')
                line += c;
            if (n != 1 && line.empty()) throw std::runtime_error("the harness printed nothing");
            auto parsed = quarn_json::parse(line);
            if (!parsed || !parsed->is_object() || !parsed->as_object().contains("token")) continue;
            url_ = std::string(parsed->at("core").as_string());
            token_ = std::string(parsed->at("token").as_string());
            break;
        }
        drain_ = std::thread([fd = out_.get()] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~Core() {
        in_ = quarn_storage::UniqueFd();
        process_->reap();
        if (drain_.joinable()) drain_.join();
    }

    // One channel call as the page makes it; the reply envelope as its text.
    std::string call(const std::string& channel, const std::string& args) const {
        const auto parsed = boost::urls::parse_uri(url_);
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(parsed->host()),
                                               static_cast<std::uint16_t>(parsed->port_number())));
        http::request<http::string_body> req{http::verb::post, "/v1/ipc/" + channel, 11};
        req.set(http::field::host, std::string(parsed->encoded_host_and_port()));
        req.set(http::field::authorization, "Bearer " + token_);
        req.set(http::field::content_type, "application/json");
        req.body() = args;
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        return res.body();
    }

    fs::path profile() const { return tmp_.path() / "profile"; }

private:
    quarn_test::TempDir tmp_;
    std::shared_ptr<quarn_process::Process> process_;
    quarn_storage::UniqueFd in_, out_;
    std::thread drain_;
    std::string url_, token_;
};

std::string refused(std::string_view name) {
    return R"({"ok":false,"error":")" + std::string(name) + R"( is invalid"})";
}

// Every channel that takes an id, a name or a level as text, with its other arguments well
// formed; "@" is where the wrong value goes, and the name is the one the refusal gives.
struct Case {
    std::string channel;
    std::string args;
    std::string name;
};
const Case kCases[] = {
    {"library:detail", "[@]", "id"},
    {"library:analysis", "[@]", "id"},
    {"library:rename", R"([@,"New name"])", "id"},
    {"library:rate", "[@,1]", "id"},
    {"library:remove", "[@]", "id"},
    {"library:reveal", "[@]", "id"},
    {"library:dragOut", "[@]", "id"},
    {"library:media-observed", R"([@,{"durationSec":1,"seekable":false}])", "id"},
    {"library:folder-rename", R"([@,"Folder"])", "id"},
    {"library:folder-remove", "[@]", "id"},
    {"library:move-to-folder", "[@,null]", "id"},
    {"library:prompt-star", "[@,true]", "id"},
    {"library:prompt-remove", "[@]", "id"},
    {"library:setLike", R"([@,"liked"])", "id"},
    {"library:setTags", R"([@,["a"]])", "id"},
    {"library:addTag", R"([@,"a"])", "id"},
    {"library:removeTag", R"([@,"a"])", "id"},
    {"library:trash", "[@]", "id"},
    {"library:restore", "[@]", "id"},
    {"library:lineage", "[@]", "id"},
    {"library:sections", "[@]", "id"},
    {"library:playlistRename", R"([@,"List"])", "id"},
    {"library:playlistDelete", "[@]", "id"},
    {"library:playlistExport", "[@]", "id"},
    {"library:workspaceDelete", "[@]", "id"},
    {"personas:get", "[@]", "id"},
    {"personas:delete", "[@]", "id"},
    {"processors:results", "[@]", "trackId"},
    {"processors:analyze", "[@]", "trackId"},
    {"processors:retry", R"([@,"bpm-detect"])", "trackId"},
    {"processors:retry", R"(["t",@])", "capability"},
    {"processors:set-default", "[@,null]", "capability"},
    {"processors:detail", "[@]", "id"},
    {"processors:acknowledge", "[@]", "id"},
    {"processors:benchmark", "[@,[]]", "trackId"},
    {"stems:track", "[@]", "trackId"},
    {"stems:split", "[@]", "trackId"},
    {"stems:cancel", "[@]", "trackId"},
    {"stems:remove", R"([@,"set"])", "trackId"},
    {"stems:remove", R"(["t",@])", "setId"},
    {"diag:setLevel", "[@]", "level"},
    {"training:reserveName", "[@,[]]", "name"},
    {"training:cancel", "[@]", "jobId"},
    {"training:resume", "[@]", "jobId"},
    {"training:deleteJob", "[@]", "jobId"},
    {"training:retryUpload", "[@]", "jobId"},
    {"plugins:cancel-install", "[@]", "id"},
    {"adapters:remove", "[@]", "id"},
    {"styles:remove", "[@]", "id"},
};

TEST(ChannelArgumentsRealCore, AWrongTypedArgumentIsRefusedOnEveryChannelThatTakesIt) {
    Core core;
    for (const auto& c : kCases) {
        for (const std::string wrong : {"null", "12345", "{}", R"(["x"])", "true"}) {
            std::string args = c.args;
            args.replace(args.find('@'), 1, wrong);
            EXPECT_EQ(core.call(c.channel, args), refused(c.name)) << c.channel << " " << args;
        }
    }
    // A missing argument is a wrong one too.
    EXPECT_EQ(core.call("library:dragOut", "[]"), refused("id"));
    EXPECT_EQ(core.call("diag:setLevel", "[]"), refused("level"));
    EXPECT_EQ(core.call("training:deleteJob", "[]"), refused("jobId"));
}

TEST(ChannelArgumentsRealCore, SettingsPatchesAndLevelsOfTheWrongShapeChangeNothing) {
    Core core;
    // The stems service comes up with the boot's sidecars.
    std::string before;
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return (before = core.call("stems:snapshot", "[]")).starts_with(R"({"ok":true)"); },
        std::chrono::seconds(60)))
        << before;
    const struct {
        std::string patch, name;
    } patches[] = {
        {"5", "patch"},
        {"null", "patch"},
        {R"("cpu")", "patch"},
        {R"(["x"])", "patch"},
        {R"({"backend":7})", "backend"},
        {R"({"backend":"quantum"})", "backend"},
        {R"({"defaultProvider":3})", "defaultProvider"},
        {R"({"defaultProvider":["vx.test.stems"]})", "defaultProvider"},
    };
    for (const auto& p : patches)
        EXPECT_EQ(core.call("stems:set-settings", "[" + p.patch + "]"), refused(p.name)) << p.patch;
    EXPECT_EQ(core.call("stems:snapshot", "[]"), before);

    // Well-typed calls still answer as before: a level by name, a patch that changes a setting,
    // ids that name nothing.
    EXPECT_EQ(core.call("diag:setLevel", R"(["verbose"])"), R"({"ok":true,"data":null})");
    EXPECT_EQ(core.call("diag:setLevel", "[12]"), refused("level"));
    EXPECT_EQ(core.call("diag:getLevel", "[]"), R"({"ok":true,"data":"verbose"})");
    const std::string changed = core.call("stems:set-settings", R"([{"backend":"cpu"}])");
    EXPECT_NE(changed.find(R"("backend":"cpu")"), std::string::npos) << changed;
    EXPECT_EQ(core.call("library:remove", R"(["no-such-track"])"), R"({"ok":true,"data":null})");
    EXPECT_EQ(core.call("training:deleteJob", R"(["no-such-job"])"), R"({"ok":true,"data":null})");
}

} // namespace
} // namespace channel_arguments_core_test
