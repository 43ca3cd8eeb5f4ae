#include "quarn_media/export/stems_zip.hpp"
#include "quarn_media/handoff.hpp"

#include "../zip/writer.hpp"
#include "retag.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace quarn_media::export_::stems_zip {

namespace {

constexpr std::string_view kManifest = "manifest.txt";

ExportError zip_failed(const std::string& text) {
    return ExportError{"stems zip: " + text, "zip_failed"};
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

Result<void> check_stems(std::span<const StemZipSource> stems) {
    std::unordered_set<std::string_view> seen;
    for (const StemZipSource& stem : stems) {
        if (!plain_entry_name(stem.name) || !seen.insert(stem.name).second)
            return std::unexpected(
                ExportError{"stem name " + quarn_contract::unicode::quoted_literal(stem.name) +
                                " cannot go in a zip",
                            "bad_stem"});
    }
    return {};
}

// One entry of the archive: its name, its length, and how its bytes are read.
struct Entry {
    std::string_view name;
    std::uint64_t size;
    zip::Writer::Reader read;
};

// Writes the entries and the manifest last; a failure of the sink or of a read is the export's.
Result<void> write_entries(std::span<const Entry> entries, std::span<const std::byte> manifest,
                           ByteSink& sink) {
    auto writer = zip::Writer::to_sink(sink);
    if (!writer) return std::unexpected(zip_failed(writer.error()));
    for (const Entry& entry : entries)
        if (auto added = writer->add(entry.name, entry.size, entry.read); !added)
            return std::unexpected(zip_failed(added.error()));
    if (auto added = writer->add(kManifest, manifest); !added)
        return std::unexpected(zip_failed(added.error()));
    if (auto finished = writer->finish(); !finished) {
        if (const auto& error = writer->sink_error())
            return std::unexpected(ExportError{error->message(), "write_failed"});
        if (const auto& error = writer->read_error())
            return std::unexpected(ExportError{error->message(), "read_failed"});
        return std::unexpected(zip_failed(finished.error()));
    }
    return {};
}

retag::Reader reader_of(const StemBytes& bytes) {
    return [bytes](std::uint64_t offset, std::span<std::byte> into) {
        return bytes.read(offset, into);
    };
}

std::vector<StemZipSource> sources_of(std::span<const StemZipEntry> stems) {
    std::vector<StemZipSource> out;
    out.reserve(stems.size());
    for (const StemZipEntry& stem : stems)
        out.push_back({stem.name, StemBytes::of(stem.bytes)});
    return out;
}

} // namespace

StemBytes StemBytes::of(std::span<const std::byte> bytes) {
    StemBytes out;
    out.memory_ = bytes;
    out.size_ = bytes.size();
    return out;
}

std::expected<StemBytes, std::error_code> StemBytes::open(const std::filesystem::path& path) {
    auto opened = quarn_storage::open_regular(path, false);
    if (!opened) return std::unexpected(opened.error());
    auto owned = std::make_shared<const quarn_storage::UniqueFd>(std::move(*opened));
    const int fd = owned->get();
    StemBytes out;
    out.fd_ = std::move(owned);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode))
        return std::unexpected(std::error_code(EISDIR, std::system_category()));
    out.size_ = static_cast<std::uint64_t>(st.st_size);
    return out;
}

std::expected<void, std::error_code> StemBytes::read(std::uint64_t offset,
                                                     std::span<std::byte> into) const {
    if (offset > size_ || into.size() > size_ - offset)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (!fd_) {
        if (!into.empty()) std::memcpy(into.data(), memory_.data() + offset, into.size());
        return {};
    }
    for (std::size_t done = 0; done < into.size();) {
        const ssize_t n = ::pread(fd_->get(), into.data() + done, into.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        // Shorter than at the open.
        if (n == 0) return std::unexpected(std::error_code(EIO, std::system_category()));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool plain_entry_name(std::string_view name) {
    // The hand-off package's rule for plain names, and no hidden file or manifest twin.
    return !name.empty() && name != kManifest && name.front() != '.' &&
           handoff::names::is_plain(name);
}

Result<void> write(std::span<const StemZipSource> stems, std::span<const std::byte> manifest,
                   ByteSink& sink) {
    if (stems.empty())
        return std::unexpected(ExportError{"this take has no stems to export", "no_stems"});
    if (auto checked = check_stems(stems); !checked) return checked;
    std::vector<Entry> entries;
    entries.reserve(stems.size());
    for (const StemZipSource& stem : stems)
        entries.push_back({stem.name, stem.bytes.size(), reader_of(stem.bytes)});
    return write_entries(entries, manifest, sink);
}

Result<void> write_tagged(std::span<const StemZipSource> stems, std::string_view manifest,
                          const ExportTags& tags, ByteSink& sink) {
    if (stems.empty()) return write(stems, {}, sink);
    if (auto checked = check_tags(tags); !checked) return std::unexpected(checked.error());
    if (auto checked = check_stems(stems); !checked) return checked;

    // Each stem's plan reads its chunk headers now and its runs while the archive is written.
    const retag::TagChunks chunks = retag::tag_chunks(tags);
    std::vector<Entry> entries;
    entries.reserve(stems.size());
    for (const StemZipSource& stem : stems) {
        const retag::Reader source = reader_of(stem.bytes);
        auto plan = retag::plan(stem.bytes.size(), source, chunks);
        if (!plan) return std::unexpected(ExportError{plan.error().message(), "read_failed"});
        const std::uint64_t size = plan->size;
        entries.push_back(
            {stem.name, size,
             [plan = std::move(*plan), source](std::uint64_t offset, std::span<std::byte> into) {
                 return retag::read(plan, source, offset, into);
             }});
    }

    std::string text(manifest);
    if (tags.comment) {
        const std::string_view recipe = quarn_contract::unicode::trim_white_space(*tags.comment);
        if (!recipe.empty()) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += "\nRecipe:\n";
            text += recipe;
            text += '\n';
        }
    }
    return write_entries(entries, std::as_bytes(std::span(text.data(), text.size())), sink);
}

Result<std::vector<std::byte>> stems_zip_tagged(std::span<const StemZipEntry> stems,
                                                std::string_view manifest, const ExportTags& tags) {
    VectorSink sink;
    if (auto done = write_tagged(sources_of(stems), manifest, tags, sink); !done)
        return std::unexpected(done.error());
    return std::move(sink.bytes);
}

Result<std::vector<std::byte>> stems_zip(std::span<const StemZipEntry> stems,
                                         std::span<const std::byte> manifest) {
    VectorSink sink;
    if (auto done = write(sources_of(stems), manifest, sink); !done)
        return std::unexpected(done.error());
    return std::move(sink.bytes);
}

} // namespace quarn_media::export_::stems_zip
