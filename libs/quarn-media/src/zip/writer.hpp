#pragma once
// ZIP archives of stored entries over libzip, written either into memory or into an open file
// descriptor that the caller owns. Every entry is stored uncompressed, stamped 1980-01-01
// 00:00:00 and marked as a plain file of mode 0644, so equal input gives equal archives and
// nothing unpacks writable by others. Errors are libzip's texts.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_media::zip {

class Writer {
public:
    // An archive built in memory; `finish` returns its bytes.
    static std::expected<Writer, std::string> in_memory();
    // An archive written to `fd` from its start (the file is truncated when libzip begins to
    // write); `finish` returns no bytes. The descriptor stays the caller's.
    static std::expected<Writer, std::string> to_fd(int fd);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // Adds one entry. libzip reads `bytes` only in `finish`: they must stay alive until then.
    std::expected<void, std::string> add(std::string_view name, std::span<const std::byte> bytes);

    // Writes the entries and the central directory. The writer is spent afterwards.
    std::expected<std::vector<std::byte>, std::string> finish();

    struct State;

private:
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quarn_media::zip
