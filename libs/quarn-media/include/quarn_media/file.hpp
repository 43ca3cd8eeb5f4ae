#pragma once
// Serving one file of the media routes: it is opened once, beneath the folder it belongs to and
// without following any link, judged by its metadata, planned, and streamed in pieces of at most
// 64 KiB through that one descriptor; the path is never opened again during the reply.
#include "quarn_media/range.hpp"
#include "quarn_media/server.hpp"

#include "quarn_storage/fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_media::file {

inline constexpr std::size_t kReadChunk = 65'536;

// A file named relative to the folder it must stay in. The relative text comes from track ids,
// set ids and stem file names, so it is opened beneath the root: no absolute, empty, "." or ".."
// piece, and no symbolic link anywhere on the way.
struct MediaPath {
    std::filesystem::path root;
    std::string relative;

    // For messages only; never opened.
    std::filesystem::path display() const { return root / relative; }
    bool operator==(const MediaPath&) const = default;
};

// Told of every failure to serve that is not a missing file (the label names the media).
using OnError = std::function<void(std::string_view label, std::error_code error)>;

// The error of a blocking job that did not complete: "background task failed".
std::error_code background_task_failed();

// Opens for reading only, as a job on the blocking pool. Opening does not wait on a FIFO or a
// device: such files are refused afterwards by their metadata.
boost::asio::awaitable<std::expected<quarn_storage::UniqueFd, std::error_code>>
open_like_node(MediaPath path);

// "Not found" or "not a directory".
bool is_missing(std::error_code error);

// By the format word, lower-cased: "audio/wav", "audio/mpeg", "audio/flac", else
// "application/octet-stream".
std::string media_mime(std::string_view format);

// 404, no body, "Content-Length" "0".
server::MediaResponse not_found_response();

// An empty-bodied reply with the plan's status (500 outside 100..999) and headers in name order;
// a header with an invalid name or a control character in its value is left out.
server::MediaResponse bodyless(std::uint16_t status,
                               const std::map<std::string, std::string>& headers);

// `length` bytes of the open file from `start`, in pieces of at most 64 KiB. A read error ends
// the stream with that error; a file that has become shorter ends it early without one.
std::shared_ptr<server::BodyStream> interval_stream(quarn_storage::UniqueFd file,
                                                    std::uint64_t start, std::uint64_t length);

// Open, judge, plan with the slice cap, stream. Every failure is a bodiless 404; only failures
// other than a missing file reach `on_error` (when set).
boost::asio::awaitable<server::MediaResponse> respond(std::string label, std::string method,
                                                      std::optional<std::string> range,
                                                      MediaPath path, std::string content_type,
                                                      std::uint64_t slice_bytes,
                                                      std::shared_ptr<const OnError> on_error);

} // namespace quarn_media::file
