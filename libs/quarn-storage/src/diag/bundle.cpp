#include "quarn_storage/diag/bundle.hpp"

#include "../posix_fd.hpp"
#include "../text_util.hpp"
#include "quarn_storage/diag/profile.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/pread.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace quarn_storage::diag::bundle {
namespace {

using detail::UniqueFd;
using quarn_json::Kind;

constexpr std::size_t kTailBlock = 64 * 1024;

// The bytes after the count-th line feed from the end (the whole file when it has fewer),
// read backwards block by block. Links, folders, pipes and devices give none.
std::optional<std::string> tail_bytes(const std::filesystem::path& file, std::size_t count) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (count == 0) return std::string();
    std::string tail; // the bytes from `start` to the end of the file
    off_t start = st.st_size;
    std::size_t feeds = 0;
    while (start > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(start, kTailBlock));
        start -= static_cast<off_t>(n);
        std::string block(n, '\0');
        if (auto got = pread_full(fd.get(), block.data(), n, static_cast<std::uint64_t>(start));
            !got || *got != n)
            return std::nullopt;
        for (std::size_t i = n; i-- > 0;) {
            if (block[i] == '\n' && ++feeds == count) {
                block.erase(0, i + 1);
                return block + tail;
            }
        }
        tail.insert(0, block);
    }
    return tail;
}

} // namespace

quarn_json::Result<LogTails> LogTailsCodec::read(quarn_json::In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object) return std::unexpected(quarn_json::wrong_type(in, *k, "a map"));
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    LogTails out;
    for (;;) {
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::string name(**key);
        auto value = quarn_json::Codec<std::string>::read(in);
        if (!value) return std::unexpected(value.error());
        out.insert_or_assign(std::move(name), std::move(*value));
    }
    return out;
}

quarn_json::Value LogTailsCodec::write(const LogTails& logs) {
    quarn_json::Object o;
    o.reserve(logs.size());
    for (const auto& [name, tail] : logs)
        o.emplace(name, boost::json::string_view(tail));
    return o;
}

std::string get_install_id(const std::filesystem::path& profile_dir) {
    // Two first calls at once would otherwise each make and store an identifier.
    static std::mutex first_use;
    std::lock_guard lock(first_use);
    profile::sweep_temporaries(profile_dir);
    const std::filesystem::path file = profile_dir / profile::kInstallIdFile;
    if (auto existing = profile::read_trimmed(file)) return *existing;
    std::string id = ids::uuid_v4();
    // A failed write is not reported: the report goes out with this identifier all the same.
    (void)profile::write_file(file, id);
    return id;
}

LogTails log_tails(const std::filesystem::path& profile_dir, std::size_t count) {
    LogTails out;
    std::error_code ec;
    std::filesystem::directory_iterator it(profile_dir / "logs", ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = quarn_storage::utf8::lossy(it->path().filename().native());
        if (name.size() < 4 || !name.ends_with(".log")) continue;
        out.insert_or_assign(name, quarn_storage::utf8::lossy(
                                       tail_bytes(it->path(), count).value_or(std::string())));
    }
    return out;
}

quarn_json::Result<DiagBundle> build_bundle(const std::filesystem::path& profile_dir,
                                            DiagLevel level, std::optional<std::string> note,
                                            BundleInputs inputs) {
    const bool verbose = level == DiagLevel::Verbose;
    quarn_json::Object o;
    o.emplace("schema", std::uint64_t{1});
    o.emplace("installId", get_install_id(profile_dir));
    o.emplace("level", redact::level_name(level));
    o.emplace("sentAt", detail::text::rfc3339_millis(std::chrono::system_clock::now()));
    if (!verbose) {
        o.emplace("note", nullptr);
    } else if (note && !note->empty()) {
        o.emplace("note", boost::json::string_view(*note));
    }
    o.emplace("app", std::move(inputs.app));
    o.emplace("system", std::move(inputs.system));
    o.emplace("plugins", std::move(inputs.plugins));
    o.emplace("health", std::move(inputs.health));
    o.emplace("logs", LogTailsCodec::write(
                          log_tails(profile_dir, verbose ? kVerboseTailLines : kTailLines)));
    const quarn_json::Value redacted = redact::redact_value(quarn_json::Value(std::move(o)), level);
    return quarn_json::from_value<DiagBundle>(redacted);
}

} // namespace quarn_storage::diag::bundle
