#include "writer.hpp"

#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn_media::zip {

namespace {

// 1980-01-01 00:00:00 in MS-DOS form.
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint16_t kDosDate = 0x0021;
// A regular file, rw-r--r--, in the upper half of the external attributes.
constexpr zip_uint32_t kUnixAttributes = 0100644u << 16;

} // namespace

// The archive's target: memory, or a descriptor written at explicit offsets.
struct Writer::State {
    int fd = -1;
    std::vector<std::byte> memory;
    zip_uint64_t size = 0;      // bytes in the target
    zip_uint64_t write_pos = 0; // where the next write goes
    zip_uint64_t read_pos = 0;  // where the next read comes from
    zip_error_t error{};
    zip_t* archive = nullptr;

    ~State() {
        if (archive != nullptr) zip_discard(archive);
        zip_error_fini(&error);
    }

    zip_int64_t fail(int ze, int se) {
        zip_error_set(&error, ze, se);
        return -1;
    }

    zip_int64_t write(const void* data, zip_uint64_t len) {
        if (fd < 0) {
            if (write_pos + len > memory.size()) memory.resize(write_pos + len);
            std::memcpy(memory.data() + write_pos, data, len);
        } else {
            const auto* p = static_cast<const char*>(data);
            zip_uint64_t done = 0;
            while (done < len) {
                const ssize_t n =
                    ::pwrite(fd, p + done, len - done, static_cast<off_t>(write_pos + done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(ZIP_ER_WRITE, errno);
                }
                done += static_cast<zip_uint64_t>(n);
            }
        }
        write_pos += len;
        size = std::max(size, write_pos);
        return static_cast<zip_int64_t>(len);
    }

    zip_int64_t read(void* data, zip_uint64_t len) {
        const zip_uint64_t n = read_pos >= size ? 0 : std::min(len, size - read_pos);
        if (n == 0) return 0;
        if (fd < 0) {
            std::memcpy(data, memory.data() + read_pos, n);
        } else {
            const ssize_t got = ::pread(fd, data, n, static_cast<off_t>(read_pos));
            if (got < 0) return fail(ZIP_ER_READ, errno);
            read_pos += static_cast<zip_uint64_t>(got);
            return got;
        }
        read_pos += n;
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t truncate() {
        if (fd < 0) {
            memory.clear();
        } else if (::ftruncate(fd, 0) != 0) {
            return fail(ZIP_ER_WRITE, errno);
        }
        size = 0;
        write_pos = 0;
        return 0;
    }
};

namespace {

zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<Writer::State*>(user);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_OPEN:
        s->read_pos = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s->read(data, len);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return s->fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->size;
        st->mtime = 0;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at =
            zip_source_seek_compute_offset(s->read_pos, s->size, data, len, &s->error);
        if (at < 0) return -1;
        s->read_pos = static_cast<zip_uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->read_pos);
    case ZIP_SOURCE_BEGIN_WRITE:
        return s->truncate();
    case ZIP_SOURCE_WRITE:
        return s->write(data, len);
    case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t at =
            zip_source_seek_compute_offset(s->write_pos, s->size, data, len, &s->error);
        if (at < 0) return -1;
        s->write_pos = static_cast<zip_uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->write_pos);
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;
    case ZIP_SOURCE_REMOVE:
        return s->truncate();
    default:
        return s->fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

std::string error_text(zip_error_t* error) {
    return zip_error_strerror(error);
}

std::expected<std::unique_ptr<Writer::State>, std::string> open(int fd) {
    auto state = std::make_unique<Writer::State>();
    state->fd = fd;
    zip_error_init(&state->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(callback, state.get(), &error);
    if (source == nullptr) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    state->archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (state->archive == nullptr) {
        zip_source_free(source);
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&error);
    return state;
}

} // namespace

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

std::expected<Writer, std::string> Writer::in_memory() {
    auto state = open(-1);
    if (!state) return std::unexpected(std::move(state.error()));
    return Writer(std::move(*state));
}

std::expected<Writer, std::string> Writer::to_fd(int fd) {
    auto state = open(fd);
    if (!state) return std::unexpected(std::move(state.error()));
    return Writer(std::move(*state));
}

std::expected<void, std::string> Writer::add(std::string_view name,
                                             std::span<const std::byte> bytes) {
    zip_t* za = state_->archive;
    if (za == nullptr) return std::unexpected(std::string("the archive is already finished"));
    zip_source_t* source = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    if (source == nullptr) return std::unexpected(std::string(zip_strerror(za)));
    const std::string entry(name);
    const zip_int64_t index = zip_file_add(za, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return std::unexpected(std::string(zip_strerror(za)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixAttributes) != 0)
        return std::unexpected(std::string(zip_strerror(za)));
    return {};
}

std::expected<std::vector<std::byte>, std::string> Writer::finish() {
    zip_t* za = state_->archive;
    if (za == nullptr) return std::unexpected(std::string("the archive is already finished"));
    if (zip_close(za) != 0) return std::unexpected(std::string(zip_strerror(za)));
    state_->archive = nullptr;
    if (state_->fd >= 0) return std::vector<std::byte>{};
    state_->memory.resize(state_->size);
    return std::move(state_->memory);
}

} // namespace quarn_media::zip
