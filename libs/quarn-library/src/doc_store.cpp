#include "quarn_library/doc_store.hpp"

#include "quarn_storage/clock.hpp"

namespace quarn_library::doc_store {

DocumentFile::DocumentFile(fs::path path_, std::string kind_, std::uint64_t max_bytes_,
                           std::function<std::int64_t()> now_ms_,
                           std::shared_ptr<log::LogSink> log_)
    : path(std::move(path_)), kind(std::move(kind_)), max_bytes(max_bytes_),
      now_ms(std::move(now_ms_)), log(std::move(log_)) {
    if (!now_ms) now_ms = quarn_storage::clock::system_unix_millis;
    if (!log) log = std::make_shared<log::NoLog>();
}

document::Spec DocumentFile::spec() const {
    // One writer, under the store's lock.
    auto spec = document::Spec::of(path, max_bytes, kind + " document",
                                   "quarn_library::" + kind + "::store")
                    .sole_writer();
    // A newer version's document is told before its shape and left as it is.
    spec.version = document::Version{1};
    spec.clock = now_ms;
    spec.log = log;
    return spec;
}

} // namespace quarn_library::doc_store
