#pragma once
// The HTTP client's driver: one thread per client that runs every transfer of the client on one
// curl multi handle, taking commands (add, resume, remove) from a queue, and libcurl's callbacks,
// which fill each transfer's state under its mutex and notify its consumer. Not installed.
#include "quarn_storage/http/client.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_storage/http/chunked.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarn_storage::http::client {

// A transfer is paused while more than kHighWater bytes of its body wait unread, and resumed
// once they are down to kLowWater.
inline constexpr std::size_t kHighWater = 1024 * 1024;
inline constexpr std::size_t kLowWater = 256 * 1024;

// ---- Transfers -------------------------------------------------------------------------------

struct Transfer {
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    // Prepared before the transfer is handed to the driver; afterwards only the driver (and
    // libcurl's callbacks on its thread) touch these.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    std::string url;
    bool follow = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HeaderList parsing;         // headers of the response being received
    std::size_t head_bytes = 0; // of every head so far
    std::optional<std::uint64_t> max_received;
    std::uint64_t received = 0;      // every byte of every head, the body and trailers
    std::uint64_t trailer_bytes = 0; // after the final head's body
    // libcurl hands over a chunked body still coded (so that every byte of its framing is seen
    // and bounded) and the transfer decodes it here.
    bool parsing_chunked = false; // the head being received names the chunked coding
    std::optional<chunked::Decoder> decoder;

    // Shared with the consumer under `mutex`.
    enum class Head : std::uint8_t { Pending, Ready, Failed };
    std::mutex mutex;
    Head head = Head::Pending;
    std::uint16_t status = 0;
    HeaderList headers;
    bool redirected = false;
    std::deque<std::string> pieces;
    std::size_t queued = 0;
    bool paused = false;
    bool finished = false;
    bool abandoned = false;
    std::optional<HttpError> error;

    quarn_async::Notify changed;
};

struct Command {
    enum class Kind : std::uint8_t { Add, Resume, Remove };
    Kind kind;
    std::shared_ptr<Transfer> transfer;
};

// ---- The driver ------------------------------------------------------------------------------

class Driver {
public:
    static std::expected<std::shared_ptr<Driver>, HttpError> start();
    ~Driver();

    void submit(Command command);
    static void fail(Transfer& t, HttpError error);

private:
    Driver() = default;

    void run();
    void apply(Command c);
    void collect_finished();

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    // Driver thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// ---- libcurl callbacks (driver thread) -------------------------------------------------------

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

} // namespace quarn_storage::http::client
