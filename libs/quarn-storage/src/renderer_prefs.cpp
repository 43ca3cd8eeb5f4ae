#include "quarn_storage/renderer_prefs.hpp"

#include "quarn_storage/document.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quarn_storage::renderer_prefs {
namespace {

namespace fs = std::filesystem;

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

namespace {

// Three values of at most 256 KiB, each byte escaped as six in the worst case, is 4.5 MiB; the
// rest is room for members of other versions.
constexpr std::size_t kMaxDocumentBytes = 8 << 20;

document::Spec spec_of(fs::path path, clock::UnixMillis now) {
    auto spec = document::Spec::of(std::move(path), kMaxDocumentBytes, std::string(kFileName),
                                   "quarn_storage::renderer_prefs");
    spec.version =
        document::Version{quarn_contract::renderer_prefs::kCurrentSchemaVersion, "schemaVersion"};
    spec.clock = std::move(now);
    // The store tells what it found through its notice.
    spec.log = std::make_shared<quarn_log::NullSink>();
    return spec;
}

document::Verdict<RendererPrefsDocument> parse(std::string_view text) {
    auto doc = quarn_contract::renderer_prefs::read_document(text);
    if (!doc) return document::Unparsable{doc.error().display()};
    return std::move(*doc);
}

// A newer file is shown as far as this build reads it (its defaults where it does not); only its
// writes are refused.
std::optional<RendererPrefsDocument> shown(std::string_view text) {
    auto doc = quarn_contract::renderer_prefs::read_document(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

} // namespace

RendererPrefsStore::RendererPrefsStore(fs::path folder, clock::UnixMillis now, Notice notice)
    : path_(folder / kFileName), notice_(std::move(notice)),
      file_(
          std::make_unique<document::File>(spec_of(std::move(folder) / kFileName, std::move(now)))),
      lock_(std::make_unique<quarn_async::AsyncMutex>()) {}

RendererPrefsStore::~RendererPrefsStore() = default;

RendererPrefsStore::Current RendererPrefsStore::read_blocking() const {
    Current current;
    auto opened = file_->open<RendererPrefsDocument>(parse, shown);
    const document::Found& found = opened.found;
    if (opened.doc) {
        current.document = std::move(*opened.doc);
        current.exists = true;
    }
    switch (found.state) {
    case document::State::Unreadable:
    case document::State::TooLarge: {
        // Unreadable is not damaged: the file may be fine once the error goes away. Larger than
        // any document of ours is the same: it is neither read nor written over.
        const bool too_large = found.state == document::State::TooLarge;
        const std::error_code error =
            too_large ? std::make_error_code(std::errc::file_too_large) : found.error;
        if (notice_)
            notice_(fmt::format("renderer-prefs.json could not be read, defaults shown: {}",
                                too_large ? fmt::format("it is larger than {} bytes", found.cap)
                                          : error.message()));
        current.blocked = RendererPrefsError::Unreadable{error};
        break;
    }
    case document::State::SetAside:
        if (notice_)
            notice_(fmt::format("renderer-prefs.json did not parse and was moved to {}: {}",
                                found.set_aside_as, found.why));
        break;
    case document::State::Newer:
        current.blocked = RendererPrefsError::NewerSchema{static_cast<std::uint32_t>(
            std::min<double>(found.newer_version, std::numeric_limits<std::uint32_t>::max()))};
        break;
    case document::State::NotSetAside:
        if (notice_)
            notice_(fmt::format("renderer-prefs.json did not parse and could not be moved aside, "
                                "defaults shown: {}",
                                found.error.message()));
        current.blocked = RendererPrefsError::NotSetAside{found.error};
        break;
    default:
        break;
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

    std::string text =
        quarn_json::to_string_pretty(quarn_contract::renderer_prefs::write_document(document));
    text.push_back('\n');
    auto written = file_->write(text);
    if (!written) {
        const document::WriteError& e = written.error();
        if (e.kind == document::WriteError::Kind::TooLarge)
            return std::unexpected(
                RendererPrefsError::Write{std::make_error_code(std::errc::file_too_large)});
        return std::unexpected(RendererPrefsError::Write{e.error});
    }
    return quarn_contract::renderer_prefs::string_values(document);
}

} // namespace quarn_storage::renderer_prefs
