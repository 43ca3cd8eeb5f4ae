#pragma once
// A store's document held in memory for blocking callers: the File, one lock and the one held
// copy. The first call reads the file; a change runs on a copy, is written through the File and
// becomes the held copy only once the write reached the disk, so a change answered with an error
// leaves memory and the file as they were. A file out of reach (unreadable, over its cap) is read
// again by the next call, as it may have come back.
//
// The codec names the document, its text and the store's errors:
//
//   struct Codec {
//       using Doc = ...;    // the document
//       using Error = ...;  // the store's error
//       Doc empty() const;  // held where the file gives no document of this build
//       Verdict<Doc> parse(std::string_view text) const;
//       // The text written: a std::string, or a Printed value (its integers checked).
//       auto serialize(const Doc& doc) const;
//       // A write that did not happen (a refusal included: a newer, unreadable or not set aside
//       // document, which File::write refuses before it touches anything).
//       Error failed(const WriteError& error) const;
//   };
//
// The asynchronous callers' form of the same store is HeldDocument (held.hpp).
#include "quarn_storage/document.hpp"
#include "quarn_storage/document/change.hpp"
#include "quarn_storage/document/printed.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quarn_storage::document {

namespace detail {
template <class T> struct IsChange : std::false_type {};
template <class T> struct IsChange<Change<T>> : std::true_type { using Value = T; };
} // namespace detail

template <class Codec> class Store {
public:
    using Doc = typename Codec::Doc;
    using Error = typename Codec::Error;

    Store(Spec spec, Codec codec) : codec_(std::move(codec)), file_(std::move(spec)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const noexcept { return file_.path(); }
    const Codec& codec() const noexcept { return codec_; }

    // `answer` (const Doc& -> R) on the held copy, under the lock.
    template <class F> auto read(F&& answer) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(answer)(std::as_const(held_locked()));
    }
    Doc copy() {
        return read([](const Doc& doc) { return doc; });
    }
    // What the file was found to be by the last read or write.
    Found found() {
        std::lock_guard lock(mutex_);
        held_locked();
        return file_.found();
    }

    // Runs `change` (Doc& -> std::expected<T, Error>, or std::expected<Change<T>, Error> for a
    // change that may leave the document as it was and write nothing) on a copy of the held
    // document, writes the copy, and holds it once the write succeeded. Answers T or the error.
    template <class F> auto update(F&& change) {
        using Made = std::invoke_result_t<F&, Doc&>;
        using T = typename Made::value_type;
        std::lock_guard lock(mutex_);
        Doc next = held_locked();
        Made made = change(next);
        if constexpr (detail::IsChange<T>::value) {
            using V = typename detail::IsChange<T>::Value;
            using Out = std::expected<V, Error>;
            if (!made) return Out(std::unexpect, std::move(made.error()));
            if (made->changed) {
                if (auto failed = commit_locked(std::move(next)))
                    return Out(std::unexpect, *failed);
            }
            return Out(std::move(made->value));
        } else {
            if (!made) return made;
            if (auto failed = commit_locked(std::move(next))) return Made(std::unexpect, *failed);
            return made;
        }
    }

private:
    Doc& held_locked() {
        const State state = file_.found().state;
        if (!held_ || state == State::Unreadable || state == State::TooLarge) {
            auto parse = [this](std::string_view text) { return codec_.parse(text); };
            Opened<Doc> opened = file_.open<Doc>(parse);
            // A newer document is never this build's to read: it holds the empty one, and the
            // File refuses every write over it.
            const bool own = opened.doc && opened.found.state == State::Read;
            held_.emplace(own ? std::move(*opened.doc) : codec_.empty());
        }
        return *held_;
    }

    std::optional<Error> commit_locked(Doc next) {
        auto written = detail::write_text(file_, codec_.serialize(std::as_const(next)));
        if (!written) return codec_.failed(written.error());
        held_ = std::move(next);
        return std::nullopt;
    }

    Codec codec_;
    File file_;
    std::mutex mutex_;
    std::optional<Doc> held_;
};

} // namespace quarn_storage::document
