#pragma once
// A library of a given size behind the Core's server, as the page reaches it: its channels in the
// Core's channel registry (`wiring::library`), served on 127.0.0.1 by the Core's server on four
// loops, and a caller that posts a channel over one kept-alive HTTP connection and reads the
// reply's body as it comes, keeping only its first bytes.
#include "library_fixture.hpp"

#include "quarn_async/run_sync.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/server.hpp"
#include "quarn_core/wiring/library.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace core_library {

namespace asio = boost::asio;

// What one call's reply was: its status line's code, its body's size and first bytes.
struct Reply {
    unsigned status = 0;
    std::size_t size = 0;
    std::string head; // the body's first bytes
};

// What the Core's channels of an open library are registered with: the library in the track
// library's slot, the late-bound services empty, the data folder the tracks root's parent.
inline quarn_core::wiring::deps::SliceDeps library_deps(const library_fixture::Library& lib,
                                                        asio::io_context& installs) {
    auto deps = quarn_core::wiring::deps::SliceDeps::create(
        lib.root.parent_path(),
        quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
        quarn_core::events::EventBus(), installs.get_executor());
    namespace slots = quarn_core::host::slots;
    deps.track_library =
        std::make_shared<const quarn_core::host::TrackLibrary>(quarn_core::host::TrackLibrary{
            lib.library, slots::make_slot<quarn_core::host::seams::ProcessorHost>(),
            slots::make_slot<quarn_core::host::seams::StemService>(),
            slots::make_slot<quarn_training::service::TrainingService>(),
            slots::make_slot<quarn_core::host::proof::CompatibilityProofs>(),
            slots::make_slot<quarn_core::host::GenerationSide>()});
    return deps;
}

class CoreLibrary {
public:
    explicit CoreLibrary(std::size_t tracks) : lib(tracks, tracks / 10) {
        lib.open();
        if (!quarn_core::wiring::library::register_from(*registry, library_deps(lib, installs)))
            std::abort();
        for (int i = 0; i < 4; ++i)
            loops.emplace_back([this] { io.run(); });
        auto started = quarn_async::run_sync(io.get_executor(), [this] {
            return quarn_core::server::serve_with_media(quarn_core::server::CoreConfig{}, registry,
                                                        bus);
        });
        if (!started) std::abort();
        core = std::make_shared<quarn_core::server::RunningCore>(std::move(*started));
        const auto port = core->addr().port();
        host = "127.0.0.1:" + std::to_string(port);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    CoreLibrary(const CoreLibrary&) = delete;
    CoreLibrary& operator=(const CoreLibrary&) = delete;
    ~CoreLibrary() {
        boost::system::error_code ignored;
        socket.close(ignored);
        auto running = core;
        (void)quarn_async::run_sync(io.get_executor(), [running] { return running->shutdown(); });
        guard.reset();
        io.stop();
        for (auto& t : loops)
            t.join();
    }

    // Posts `channel` with the arguments `args` (JSON text) and reads the whole reply.
    Reply call(const std::string& channel, const std::string& args = "[]") {
        const std::string request =
            "POST /v1/ipc/" + channel + " HTTP/1.1\r\nHost: " + host +
            "\r\nAuthorization: Bearer " + core->token() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) +
            "\r\n\r\n" + args;
        asio::write(socket, asio::buffer(request));
        // The head, then the body by its length, a buffer at a time.
        std::string head;
        std::size_t end = std::string::npos;
        while (end == std::string::npos) {
            const std::size_t n = socket.read_some(asio::buffer(buffer));
            head.append(buffer.data(), n);
            end = head.find("\r\n\r\n");
        }
        Reply reply;
        reply.status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
        std::string lower = head.substr(0, end);
        for (char& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const auto length_at = lower.find("content-length: ");
        if (length_at == std::string::npos) std::abort();
        reply.size = std::strtoull(lower.c_str() + length_at + 16, nullptr, 10);
        std::size_t got = head.size() - (end + 4);
        reply.head = head.substr(end + 4, 64);
        while (got < reply.size) {
            const std::size_t n = socket.read_some(
                asio::buffer(buffer.data(), std::min(buffer.size(), reply.size - got)));
            if (reply.head.size() < 64)
                reply.head.append(buffer.data(), std::min<std::size_t>(n, 64));
            got += n;
        }
        return reply;
    }

    library_fixture::Library lib;
    asio::io_context installs; // the bundle's install queue; never run here
    std::shared_ptr<quarn_core::registry::Registry> registry =
        quarn_core::registry::Registry::create();
    quarn_core::events::EventBus bus;
    asio::io_context io{4};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> loops;
    std::shared_ptr<quarn_core::server::RunningCore> core;
    std::string host;
    asio::io_context client;
    asio::ip::tcp::socket socket{client};
    std::vector<char> buffer = std::vector<char>(1 << 16);
};

} // namespace core_library
