#include "quarn_media/file.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn_media::file {

namespace {

class BackgroundCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quarn_media::background"; }
    std::string message(int) const override { return "background task failed"; }
};

std::error_code confine_code(const quarn_storage::confine::ConfineError& e) {
    if (e.kind == quarn_storage::confine::ConfineError::Kind::Io) return e.code;
    return std::make_error_code(std::errc::invalid_argument);
}

bool valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return quarn_json::ascii::is_token_char(c); });
}

bool valid_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// The descriptor and the read position, shared with a read that is still running on the pool
// when the reply is dropped, so the descriptor outlives it.
struct Interval {
    quarn_storage::UniqueFd fd;
    std::uint64_t position = 0;
    std::uint64_t remaining = 0;
    bool ended = false;
};

class IntervalStream final : public server::BodyStream {
public:
    explicit IntervalStream(std::shared_ptr<Interval> state) : state_(std::move(state)) {}

    boost::asio::awaitable<std::expected<std::string, std::error_code>> next() override {
        if (state_->ended || state_->remaining == 0) co_return std::string();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(state_->remaining, kReadChunk));
        auto read = [state = state_, want]() -> std::expected<std::string, std::error_code> {
            std::string buffer(want, '\0');
            for (;;) {
                const ssize_t n = ::pread(state->fd.get(), buffer.data(), want,
                                          static_cast<off_t>(state->position));
                if (n >= 0) {
                    buffer.resize(static_cast<std::size_t>(n));
                    return buffer;
                }
                if (errno != EINTR)
                    return std::unexpected(std::error_code(errno, std::system_category()));
            }
        };
        std::expected<std::string, std::error_code> got;
        try {
            auto job = quarn_async::run_blocking(std::move(read));
            got = co_await std::move(job);
        } catch (...) {
            got = std::unexpected(background_task_failed());
        }
        if (!got || got->empty()) {
            // An error ends the body with it; a file that shrank ends it early without one.
            state_->ended = true;
            if (!got) co_return got;
            co_return std::string();
        }
        state_->position += got->size();
        state_->remaining -= got->size();
        co_return got;
    }

private:
    std::shared_ptr<Interval> state_;
};

} // namespace

std::error_code background_task_failed() {
    static const BackgroundCategory category;
    return {1, category};
}

boost::asio::awaitable<std::expected<quarn_storage::UniqueFd, std::error_code>>
open_like_node(MediaPath path) {
    auto open = [path =
                     std::move(path)]() -> std::expected<quarn_storage::UniqueFd, std::error_code> {
        auto root = quarn_storage::confine::open_root(path.root);
        if (!root) return std::unexpected(confine_code(root.error()));
        // Without O_NONBLOCK opening a FIFO would wait for a writer.
        auto fd =
            quarn_storage::confine::open_beneath(root->get(), path.relative, O_RDONLY | O_NONBLOCK);
        if (!fd) return std::unexpected(confine_code(fd.error()));
        return std::move(*fd);
    };
    try {
        auto job = quarn_async::run_blocking(std::move(open));
        co_return co_await std::move(job);
    } catch (...) {
    }
    co_return std::unexpected(background_task_failed());
}

bool is_missing(std::error_code error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::string media_mime(std::string_view format) {
    // Only ASCII letters can lower-case to the letters of these words.
    std::string lower(format);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "wav") return "audio/wav";
    if (lower == "mp3") return "audio/mpeg";
    if (lower == "flac") return "audio/flac";
    return "application/octet-stream";
}

server::MediaResponse not_found_response() {
    server::MediaResponse r;
    r.status = 404;
    r.set("Content-Length", "0");
    return r;
}

server::MediaResponse bodyless(std::uint16_t status,
                               const std::map<std::string, std::string>& headers) {
    server::MediaResponse r;
    r.status = status >= 100 && status <= 999 ? status : 500;
    for (const auto& [name, value] : headers)
        if (valid_name(name) && valid_value(value)) r.set(name, value);
    return r;
}

std::shared_ptr<server::BodyStream> interval_stream(quarn_storage::UniqueFd file,
                                                    std::uint64_t start, std::uint64_t length) {
    auto state = std::make_shared<Interval>();
    state->fd = std::move(file);
    state->position = start;
    state->remaining = length;
    return std::make_shared<IntervalStream>(std::move(state));
}

boost::asio::awaitable<server::MediaResponse> respond(std::string label, std::string method,
                                                      std::optional<std::string> range,
                                                      MediaPath path, std::string content_type,
                                                      std::uint64_t slice_bytes,
                                                      std::shared_ptr<const OnError> on_error) {
    std::error_code failure;
    {
        auto opening = open_like_node(std::move(path));
        auto opened = co_await std::move(opening);
        if (opened) {
            const int fd = opened->get();
            auto stat_file = [fd]() -> std::expected<struct stat, std::error_code> {
                struct stat st {};
                if (::fstat(fd, &st) != 0)
                    return std::unexpected(std::error_code(errno, std::system_category()));
                return st;
            };
            std::expected<struct stat, std::error_code> st;
            try {
                auto job = quarn_async::run_blocking(std::move(stat_file));
                st = co_await std::move(job);
            } catch (...) {
                st = std::unexpected(background_task_failed());
            }
            if (st) {
                if (!S_ISREG(st->st_mode)) co_return not_found_response();
                const auto size = static_cast<std::uint64_t>(st->st_size);
                std::optional<std::string_view> asked;
                if (range) asked = *range;
                const range::MediaPlan plan = slice::plan_sliced_media_response(
                    method, asked, size, content_type, slice_bytes);
                server::MediaResponse reply = bodyless(plan.status, plan.headers);
                if (plan.body) {
                    const auto [start, end] = *plan.body;
                    reply.body = interval_stream(std::move(*opened), start, end - start + 1);
                }
                co_return reply;
            }
            failure = st.error();
        } else {
            failure = opened.error();
        }
    }
    if (is_missing(failure)) co_return not_found_response();
    if (on_error && *on_error) (*on_error)(label, failure);
    co_return server::not_found();
}

} // namespace quarn_media::file
