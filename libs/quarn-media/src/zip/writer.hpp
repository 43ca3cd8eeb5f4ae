#pragma once
// ZIP archives of stored entries over libzip, handed to a byte sink as libzip writes them (into
// memory or an open file descriptor are the same writer over a sink of their own). Every entry
// is stored uncompressed, stamped 1980-01-01 00:00:00 and marked as a plain file of mode 0644, so
// equal input gives equal archives and nothing unpacks writable by others. Errors are libzip's
// texts; a failure of the sink or of an entry's reader is kept as well.
#include "quarn_media/export/sink.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_media::zip {

class Writer {
public:
    // An archive built in memory; `finish` returns its bytes.
    static std::expected<Writer, std::string> in_memory();
    // An archive written to `fd` from its start (the file is truncated when libzip begins to
    // write); `finish` returns no bytes. The descriptor stays the caller's.
    static std::expected<Writer, std::string> to_fd(int fd);
    // An archive appended to `sink` through one bounded buffer as libzip writes it; the fields of
    // an entry's header known only after its data are written back with `write_at`. The sink
    // must stay alive until `finish`; `finish` returns no bytes.
    static std::expected<Writer, std::string> to_sink(export_::ByteSink& sink);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // Adds one entry. libzip reads `bytes` only in `finish`: they must stay alive until then.
    std::expected<void, std::string> add(std::string_view name, std::span<const std::byte> bytes);

    // Fills `into` with the entry's bytes from `offset` on.
    using Reader = std::function<std::expected<void, std::error_code>(std::uint64_t offset,
                                                                      std::span<std::byte> into)>;
    // Adds an entry of `size` bytes that `finish` reads a piece at a time.
    std::expected<void, std::string> add(std::string_view name, std::uint64_t size, Reader read);

    // Writes the entries and the central directory. The writer is spent afterwards.
    std::expected<std::vector<std::byte>, std::string> finish();

    // The first failure of the sink, or of an entry's reader, when `finish` failed on it.
    const std::optional<std::error_code>& sink_error() const noexcept;
    const std::optional<std::error_code>& read_error() const noexcept;

    struct State;

private:
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quarn_media::zip
