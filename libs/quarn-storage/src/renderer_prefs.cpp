#include "quarn_storage/renderer_prefs.hpp"

#include "quarn_storage/atomic/blocking.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/writer.hpp"

#include "quarantine.hpp"
#include "quarn_storage/read_file.hpp"

#include <fmt/format.h>

namespace quarn_storage::renderer_prefs {
namespace {

namespace fs = std::filesystem;

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

} // namespace

std::string RendererPrefsError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Rejected>)
                return v.rejection.display();
            else if constexpr (std::is_same_v<V, NewerSchema>)
                return fmt::format(
                    "renderer-prefs.json is from a newer Quarn (schemaVersion {}); not rewritten",
                    v.schema_version);
            else if constexpr (std::is_same_v<V, Write>)
                return "could not write renderer-prefs.json: " + v.error.message();
            else if constexpr (std::is_same_v<V, Unreadable>)
                return "could not read renderer-prefs.json: " + v.error.message() +
                       "; not rewritten";
            else
                return "could not set aside the damaged renderer-prefs.json: " + v.error.message() +
                       "; not rewritten";
        },
        value_);
}

RendererPrefsStore::RendererPrefsStore(fs::path folder, clock::UnixMillis now, Notice notice)
    : path_(std::move(folder) / kFileName), now_(std::move(now)), notice_(std::move(notice)),
      lock_(std::make_unique<quarn_async::AsyncMutex>()) {}

RendererPrefsStore::~RendererPrefsStore() = default;

namespace {

// Three values of at most 256 KiB, each byte escaped as six in the worst case, is 4.5 MiB; the
// rest is room for members of other versions.
constexpr std::size_t kMaxDocumentBytes = 8 << 20;

} // namespace

RendererPrefsStore::Current RendererPrefsStore::read_blocking() const {
    Current current;
    auto bytes = read_document(path_, kMaxDocumentBytes);
    // Larger than any document of ours: not read, and set aside as a damaged one is.
    const bool too_large = !bytes && bytes.error() == std::errc::file_too_large;
    if (!bytes && !too_large) {
        if (absent(bytes.error())) return current;
        // Unreadable is not damaged: the file may be fine once the error goes away.
        if (notice_)
            notice_(fmt::format("renderer-prefs.json could not be read, defaults shown: {}",
                                bytes.error().message()));
        current.blocked = RendererPrefsError::Unreadable{bytes.error()};
        return current;
    }
    std::string why;
    if (too_large) {
        why = fmt::format("it is larger than {} bytes", kMaxDocumentBytes);
    } else {
        auto document = quarn_contract::renderer_prefs::read_document(*bytes);
        if (document) {
            current.document = std::move(*document);
            current.exists = true;
            return current;
        }
        why = document.error().display();
    }
    auto moved = detail::set_aside(path_.parent_path(), kFileName, now_());
    if (moved) {
        if (notice_)
            notice_(fmt::format("renderer-prefs.json did not parse and was moved to {}: {}", *moved,
                                why));
    } else if (!absent(moved.error())) {
        if (notice_)
            notice_(fmt::format("renderer-prefs.json did not parse and could not be moved aside, "
                                "defaults shown: {}",
                                moved.error().message()));
        current.blocked = RendererPrefsError::NotSetAside{moved.error()};
    }
    return current;
}

boost::asio::awaitable<RendererPrefsDocument> RendererPrefsStore::load() {
    auto guard = co_await lock_->lock();
    auto read = [this] { return read_blocking(); };
    Current current = co_await quarn_async::run_blocking(std::move(read));
    co_return std::move(current.document);
}

boost::asio::awaitable<std::expected<StringValues, RendererPrefsError>>
RendererPrefsStore::set(std::string key, std::optional<std::string> value) {
    std::optional<std::string_view> checked;
    if (value) checked = *value;
    if (auto ok = quarn_contract::renderer_prefs::check_pref(key, checked); !ok)
        co_return std::unexpected(RendererPrefsError::Rejected{std::move(ok.error())});
    auto guard = co_await lock_->lock();
    auto change = [this, &key, &value] { return set_blocking(key, value); };
    co_return co_await quarn_async::run_blocking(std::move(change));
}

std::expected<StringValues, RendererPrefsError>
RendererPrefsStore::set_blocking(const std::string& key,
                                 const std::optional<std::string>& value) const {
    Current current = read_blocking();
    if (current.blocked) return std::unexpected(std::move(*current.blocked));
    RendererPrefsDocument& document = current.document;
    if (document.schema_version > quarn_contract::renderer_prefs::kCurrentSchemaVersion)
        return std::unexpected(RendererPrefsError::NewerSchema{document.schema_version});

    const quarn_json::Value* stored = document.values.if_contains(key);
    const bool changes =
        value ? (stored == nullptr || !stored->is_string() || stored->get_string() != *value)
              : stored != nullptr;
    if (!changes && current.exists) return quarn_contract::renderer_prefs::string_values(document);

    if (value) {
        document.values.insert_or_assign(key, quarn_json::Value(*value));
    } else {
        // The renderer's own store drops a key the same way: the last member fills the gap.
        document.values.erase(key);
    }
    document.schema_version = quarn_contract::renderer_prefs::kCurrentSchemaVersion;

    std::error_code ec;
    if (!path_.parent_path().empty()) fs::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(RendererPrefsError::Write{ec});
    std::string text =
        quarn_json::to_string_pretty(quarn_contract::renderer_prefs::write_document(document));
    text.push_back('\n');
    auto written = atomic::blocking::write_atomic_blocking(
        path_, text, atomic::AtomicOptions::from(atomic::TmpName::Unique));
    if (!written) return std::unexpected(RendererPrefsError::Write{written.error()});
    return quarn_contract::renderer_prefs::string_values(document);
}

} // namespace quarn_storage::renderer_prefs
