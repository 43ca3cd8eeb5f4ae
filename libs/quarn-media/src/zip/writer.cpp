#include "writer.hpp"

#include "quarn_http1/write_all.hpp"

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

namespace {

// Appended bytes go to the sink in pieces of about this size.
constexpr std::size_t kFlushBytes = 256 * 1024;

// The descriptor of `to_fd`, written at explicit offsets.
class FdSink final : public export_::ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    export_::SinkResult write(std::span<const std::byte> bytes) override {
        if (auto done = write_at_end(size_, bytes); !done) return done;
        size_ += bytes.size();
        return {};
    }
    export_::SinkResult write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
        return write_at_end(offset, bytes);
    }

private:
    export_::SinkResult write_at_end(std::uint64_t offset, std::span<const std::byte> bytes) {
        if (auto error = quarn_http1::write_all_at(fd_, offset, bytes))
            return std::unexpected(std::error_code(error.value(), std::generic_category()));
        return {};
    }
    int fd_;
    std::uint64_t size_ = 0;
};

} // namespace

// The archive's target: a sink, with the bytes appended last held in one buffer until about
// kFlushBytes of them are there. libzip writes an entry's header, its data, then seeks back to
// write the header again with the CRC and sizes: that lands in the buffer, or (for an entry
// longer than the buffer) goes to the sink's `write_at`.
struct Writer::State {
    std::unique_ptr<export_::ByteSink> owned;
    export_::VectorSink* memory = nullptr; // the owned sink of `in_memory`
    export_::ByteSink* sink = nullptr;
    int fd = -1; // of `to_fd`, truncated when libzip begins to write
    std::vector<std::byte> pending;
    zip_uint64_t flushed = 0;   // bytes handed to the sink
    zip_uint64_t write_pos = 0; // where the next write goes
    zip_uint64_t read_pos = 0;  // where the next read comes from
    std::optional<std::error_code> sink_error;
    std::optional<std::error_code> read_error;
    zip_error_t error{};
    zip_t* archive = nullptr;

    ~State() {
        if (archive != nullptr) zip_discard(archive);
        zip_error_fini(&error);
    }

    zip_uint64_t size() const { return flushed + pending.size(); }

    zip_int64_t fail(int ze, int se) {
        zip_error_set(&error, ze, se);
        return -1;
    }

    zip_int64_t sink_failed(std::error_code ec) {
        if (!sink_error) sink_error = ec;
        return fail(ZIP_ER_WRITE, ec.value());
    }

    zip_int64_t flush() {
        if (pending.empty()) return 0;
        if (auto written = sink->write(pending); !written) return sink_failed(written.error());
        flushed += pending.size();
        pending.clear();
        return 0;
    }

    zip_int64_t write(const void* data, zip_uint64_t len) {
        const auto* p = static_cast<const std::byte*>(data);
        zip_uint64_t at = write_pos;
        zip_uint64_t left = len;
        if (at > size()) return fail(ZIP_ER_INVAL, 0);
        // Over bytes the sink has already.
        if (at < flushed && left > 0) {
            const zip_uint64_t n = std::min(left, flushed - at);
            if (auto written = sink->write_at(at, std::span(p, n)); !written)
                return sink_failed(written.error());
            at += n, p += n, left -= n;
        }
        // Over bytes still in the buffer, then past its end.
        if (left > 0) {
            const auto offset = static_cast<std::size_t>(at - flushed);
            const std::size_t over = std::min<std::size_t>(left, pending.size() - offset);
            if (over > 0) std::memcpy(pending.data() + offset, p, over);
            pending.insert(pending.end(), p + over, p + left);
            at += left;
        }
        write_pos = at;
        if (pending.size() >= kFlushBytes && flush() < 0) return -1;
        return static_cast<zip_int64_t>(len);
    }

    // The archive is always written anew, so there is never anything to read back.
    zip_int64_t read(void*, zip_uint64_t) {
        if (read_pos >= size()) return 0;
        return fail(ZIP_ER_OPNOTSUPP, 0);
    }

    zip_int64_t truncate() {
        if (size() != 0) return fail(ZIP_ER_OPNOTSUPP, 0);
        if (fd >= 0 && ::ftruncate(fd, 0) != 0) return fail(ZIP_ER_WRITE, errno);
        write_pos = 0;
        return 0;
    }
};

namespace {

// One entry's bytes as libzip reads them, through the entry's reader.
struct Entry {
    Writer::State* state;
    zip_uint64_t size;
    Writer::Reader reader;
    zip_uint64_t pos = 0;
    zip_error_t error{};

    Entry(Writer::State* s, zip_uint64_t n, Writer::Reader r)
        : state(s), size(n), reader(std::move(r)) {
        zip_error_init(&error);
    }
    ~Entry() { zip_error_fini(&error); }

    zip_int64_t fail(int ze, int se) {
        zip_error_set(&error, ze, se);
        return -1;
    }
};

zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<Entry*>(user);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
        e->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t n = e->pos >= e->size ? 0 : std::min(len, e->size - e->pos);
        if (n == 0) return 0;
        if (auto read = e->reader(e->pos, std::span(static_cast<std::byte*>(data), n)); !read) {
            if (!e->state->read_error) e->state->read_error = read.error();
            return e->fail(ZIP_ER_READ, read.error().value());
        }
        e->pos += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return e->fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = e->size;
        st->comp_size = e->size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->mtime = 0;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                     ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
        delete e;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at =
            zip_source_seek_compute_offset(e->pos, e->size, data, len, &e->error);
        if (at < 0) return -1;
        e->pos = static_cast<zip_uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(e->pos);
    default:
        return e->fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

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
        st->size = s->size();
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
            zip_source_seek_compute_offset(s->read_pos, s->size(), data, len, &s->error);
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
            zip_source_seek_compute_offset(s->write_pos, s->size(), data, len, &s->error);
        if (at < 0) return -1;
        s->write_pos = static_cast<zip_uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->write_pos);
    case ZIP_SOURCE_COMMIT_WRITE:
        return s->flush();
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

std::expected<std::unique_ptr<Writer::State>, std::string>
open(std::unique_ptr<Writer::State> state) {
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
    auto state = std::make_unique<State>();
    auto memory = std::make_unique<export_::VectorSink>();
    state->memory = memory.get();
    state->sink = memory.get();
    state->owned = std::move(memory);
    auto opened = open(std::move(state));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Writer(std::move(*opened));
}

std::expected<Writer, std::string> Writer::to_fd(int fd) {
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->owned = std::make_unique<FdSink>(fd);
    state->sink = state->owned.get();
    auto opened = open(std::move(state));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Writer(std::move(*opened));
}

std::expected<Writer, std::string> Writer::to_sink(export_::ByteSink& sink) {
    auto state = std::make_unique<State>();
    state->sink = &sink;
    auto opened = open(std::move(state));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Writer(std::move(*opened));
}

namespace {

std::expected<void, std::string> add_source(zip_t* za, std::string_view name,
                                            zip_source_t* source) {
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

} // namespace

std::expected<void, std::string> Writer::add(std::string_view name,
                                             std::span<const std::byte> bytes) {
    zip_t* za = state_->archive;
    if (za == nullptr) return std::unexpected(std::string("the archive is already finished"));
    return add_source(za, name, zip_source_buffer(za, bytes.data(), bytes.size(), 0));
}

std::expected<void, std::string> Writer::add(std::string_view name, std::uint64_t size,
                                             Reader read) {
    zip_t* za = state_->archive;
    if (za == nullptr) return std::unexpected(std::string("the archive is already finished"));
    auto entry = std::make_unique<Entry>(state_.get(), size, std::move(read));
    zip_source_t* source = zip_source_function(za, entry_callback, entry.get());
    // The source owns the entry from here on, and frees it.
    if (source != nullptr) (void)entry.release();
    return add_source(za, name, source);
}

std::expected<std::vector<std::byte>, std::string> Writer::finish() {
    zip_t* za = state_->archive;
    if (za == nullptr) return std::unexpected(std::string("the archive is already finished"));
    if (zip_close(za) != 0) return std::unexpected(std::string(zip_strerror(za)));
    state_->archive = nullptr;
    if (state_->memory == nullptr) return std::vector<std::byte>{};
    return std::move(state_->memory->bytes);
}

const std::optional<std::error_code>& Writer::sink_error() const noexcept {
    return state_->sink_error;
}

const std::optional<std::error_code>& Writer::read_error() const noexcept {
    return state_->read_error;
}

} // namespace quarn_media::zip
