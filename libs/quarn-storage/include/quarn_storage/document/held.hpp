#pragma once
// A document held in memory after the first operation read it: the File, one asynchronous lock,
// and the document. Every change runs on a copy under the lock, is written through the File and
// becomes the held document only when the write succeeded; a change that fails or reports no
// change writes nothing. Changes wait their turn in the order they were asked for; a blocking
// read of the held document (`read`) never waits for a write, only for the moment the written
// copy takes the held one's place. A store that starts over reads the file again (reload).
//
// A document too large to copy for every change (tens of thousands of records) is changed in
// place instead (edit): the change runs on the held document itself and is put back when it is
// not kept, so what is held is still only ever what the file has. Its codec says so
// (`static constexpr bool in_place = true;`): its reads then take their turn (view), since
// between a change and its write the held document is not yet what the file holds.
//
// The codec names what the store's operations see of each state the File can find:
//
//   struct Codec {
//       using Doc = ...;    // the document, default-constructed as the empty one
//       Doc empty() const;  // (optional) the empty one where Doc{} is not it
//       using Error = ...;  // the store's error
//       // (A parse of a std::string is handed the bytes read: a document that keeps views of
//       // its text costs no copy of it.)
//       Verdict<Doc> parse(std::string_view text) const;
//       // The text written by mutate: a std::string, or a Printed value (its integers checked);
//       // none for a document changed in place, whose changes give their own text.
//       auto serialize(const Doc& doc) const;
//       // The error of every operation while the file is out of reach (nothing is held then and
//       // the next operation reads again); none: the operations see the empty document.
//       std::optional<Error> unusable(const Found& found) const;
//       // A write that did not happen (a refusal included: a newer or not set aside document).
//       Error failed(const WriteError& error) const;
//   };
#include "quarn_storage/document/async.hpp"
#include "quarn_storage/document/change.hpp"
#include "quarn_storage/document/printed.hpp"

#include "quarn_async/mutex.hpp"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn_storage::document {

namespace detail {
template <class Codec>
concept InPlaceCodec = requires {
    { Codec::in_place } -> std::convertible_to<bool>;
}
&&Codec::in_place;
} // namespace detail

// A change made on the held document itself. `prepare` (optional) runs first on the blocking
// pool: what `put_back` needs of the document as it is. `apply` makes the change (false: nothing
// changed, nothing is written); `text` (on the blocking pool) gives the changed document's text
// as runs that stay as they are until `keep` or `put_back` ran; `keep` runs once the write
// reached the disk; `put_back` makes the document what it was, after an error, an exception, a
// change of nothing, or a write that was refused or failed.
template <class Doc, class Error> struct InPlace {
    std::function<void(Doc&)> prepare;
    std::function<std::expected<bool, Error>(Doc&)> apply;
    std::function<std::vector<std::string_view>(Doc&)> text;
    std::function<void(Doc&)> keep;
    std::function<void(Doc&)> put_back;
};

template <class Codec> class HeldDocument {
public:
    using Doc = typename Codec::Doc;
    using Error = typename Codec::Error;
    template <class T> using Result = std::expected<T, Error>;

    HeldDocument(Spec spec, Codec codec) : codec_(std::move(codec)), file_(std::move(spec)) {}
    HeldDocument(const HeldDocument&) = delete;
    HeldDocument& operator=(const HeldDocument&) = delete;

    const std::filesystem::path& path() const noexcept { return file_.path(); }
    // What the file was found to be by the last read or write (Unopened before the first).
    Found found() const { return file_.found(); }

    // `answer` (const Doc& -> R) on the held document, from any thread; none before an operation
    // has read the file (or while it is out of reach).
    template <class F>
    requires(!detail::InPlaceCodec<Codec>) auto read(F&& answer) const {
        using R = std::invoke_result_t<F&, const Doc&>;
        std::lock_guard lock(held_mutex_);
        if (!held_) return std::optional<R>();
        return std::optional<R>(answer(std::as_const(*held_)));
    }

    // Runs `change` (Doc& -> Result<Change<T>>) on a copy of the held document under the lock.
    // (g++ 12: a change function that captures more than references must be named before the
    // co_await.)
    template <class T, class F> boost::asio::awaitable<Result<T>> mutate(F change) {
        std::optional<T> out;
        auto erased = erase_change<T, Error, Doc&>(change, out);
        auto done = co_await mutate_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }

    // `answer` (const Doc& -> R) on the held document in its turn, read first when nothing is
    // held: R, or the codec's error while the file is out of reach.
    template <class F>
    auto view(F answer) -> boost::asio::awaitable<Result<std::invoke_result_t<F&, const Doc&>>> {
        using R = std::invoke_result_t<F&, const Doc&>;
        auto guard = co_await lock_.lock();
        auto error = co_await held_locked();
        if (error) co_return std::unexpected(std::move(*error));
        co_return Result<R>(answer(std::as_const(*held_)));
    }

    // Runs `change` on the held document itself in its turn (see InPlace); whether it changed.
    boost::asio::awaitable<Result<bool>> edit(InPlace<Doc, Error> change) {
        auto guard = co_await lock_.lock();
        auto error = co_await held_locked();
        if (error) co_return std::unexpected(std::move(*error));
        Doc& doc = *held_;
        if (change.prepare) {
            auto prepare = [&change, &doc] {
                change.prepare(doc);
                return true;
            };
            (void)co_await quarn_async::run_blocking(std::move(prepare));
        }
        std::expected<bool, Error> changed = false;
        std::vector<std::string_view> text;
        try {
            changed = change.apply(doc);
            if (changed && *changed) {
                auto make = [&change, &doc, &text] {
                    text = change.text(doc);
                    return true;
                };
                (void)co_await quarn_async::run_blocking(std::move(make));
            }
        } catch (...) {
            change.put_back(doc);
            throw;
        }
        if (!changed || !*changed) {
            change.put_back(doc);
            co_return changed;
        }
        auto write = [this, &text] { return file_.write(std::span<const std::string_view>(text)); };
        auto written = co_await quarn_async::run_blocking(std::move(write));
        if (!written) {
            change.put_back(doc);
            co_return std::unexpected(codec_.failed(written.error()));
        }
        change.keep(doc);
        co_return true;
    }

    // Reads the file again whatever is held, as a store that starts over does (another
    // program may have replaced it since), and holds what it gives as the first operation would.
    // Answers what was found and a copy of the document read (none where the file gave none).
    boost::asio::awaitable<Opened<Doc>> reload() {
        auto guard = co_await lock_.lock();
        {
            std::lock_guard lock(held_mutex_);
            held_.reset();
        }
        Opened<Doc> opened = co_await open_locked();
        Opened<Doc> answer = opened;
        (void)hold_locked(std::move(opened));
        co_return answer;
    }

private:
    boost::asio::awaitable<Opened<Doc>> open_locked() {
        if constexpr (requires(std::string_view text) { codec_.parse(text); }) {
            auto parse = [this](std::string_view text) { return codec_.parse(text); };
            co_return co_await open_async<Doc>(file_, std::move(parse));
        } else {
            // A codec that keeps views of the text takes the bytes read.
            auto parse = [this](std::string text) { return codec_.parse(std::move(text)); };
            co_return co_await open_async<Doc>(file_, std::move(parse));
        }
    }

    // Holds what opening gave, or nothing (and the codec's error) while the file is out of
    // reach. A newer document shows what its codec shows; changes are refused by the File.
    std::optional<Error> hold_locked(Opened<Doc>&& opened) {
        if (auto error = codec_.unusable(opened.found)) return error;
        Doc doc = opened.doc ? std::move(*opened.doc) : empty();
        std::lock_guard lock(held_mutex_);
        held_.emplace(std::move(doc));
        return std::nullopt;
    }

    // Reads the file and holds what it gives when nothing is held yet: the codec's error while
    // the file is out of reach.
    boost::asio::awaitable<std::optional<Error>> held_locked() {
        if (held_) co_return std::nullopt;
        Opened<Doc> opened = co_await open_locked();
        co_return hold_locked(std::move(opened));
    }

    boost::asio::awaitable<Result<bool>> mutate_erased(std::function<Result<bool>(Doc&)> change) {
        auto guard = co_await lock_.lock();
        auto error = co_await held_locked();
        if (error) co_return std::unexpected(std::move(*error));
        // Only a turn holder replaces the held document: it is read here without the short lock.
        Doc copy = *held_;
        auto changed = change(copy);
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        if (!*changed) co_return false;
        auto write = [this, &copy] { return detail::write_text(file_, codec_.serialize(copy)); };
        auto written = co_await quarn_async::run_blocking(std::move(write));
        if (!written) co_return std::unexpected(codec_.failed(written.error()));
        {
            std::lock_guard lock(held_mutex_);
            *held_ = std::move(copy);
        }
        co_return true;
    }

    Doc empty() const {
        if constexpr (requires { codec_.empty(); })
            return codec_.empty();
        else
            return Doc{};
    }

    Codec codec_;
    File file_;
    quarn_async::AsyncMutex lock_;  // the turn of every operation
    mutable std::mutex held_mutex_; // the held document's place, against blocking reads
    std::optional<Doc> held_;
};

} // namespace quarn_storage::document
