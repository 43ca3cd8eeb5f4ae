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
    document::Spec spec;
    spec.path = path;
    spec.cap = max_bytes;
    // The store's own file for the process's life: its first open is the store's start.
    spec.sole_owner = true;
    spec.kind = kind + " document";
    spec.log_target = "quarn_library::" + kind + "::store";
    // One writer, under the store's lock: the temporary's name is fixed.
    spec.write = quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
    spec.clock = now_ms;
    spec.log = log;
    return spec;
}

} // namespace quarn_library::doc_store
