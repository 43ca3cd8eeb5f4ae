#pragma once
// The member templates of doc_store::DocumentStore. Included by the source file of each document
// type, which instantiates the store for it. Not installed.
#include "quarn_library/doc_store.hpp"

#include "document_read.hpp"

#include "quarn_library/json.hpp"

#include "quarn_async/blocking.hpp"

#include <cmath>

namespace quarn_library::doc_store {

template <class Doc>
typename DocumentStore<Doc>::Parsed DocumentStore<Doc>::parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return NotADocument{};
    const json::Json* version = json::get(*value, "version");
    const auto number = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (number && std::isfinite(*number) && *number > 1) return NewerDocument{*number};
    // The record reader itself: a required key missing, a wrong type or a key given twice
    // makes the text not a document.
    auto doc = quarn_json::from_text<Doc>(text);
    if (!doc || doc->version != 1) return NotADocument{};
    return doc->normalized();
}

template <class Doc> std::string DocumentStore<Doc>::serialize(const Doc& doc) {
    return json::stringify(json::from_serialize(doc), 2u) + "\n";
}

template <class Doc> Task<typename DocumentStore<Doc>::Loaded> DocumentStore<Doc>::load() {
    auto text = co_await file_.read_text();
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return Loaded{Doc{}, std::nullopt};
    auto parse_text = [&text] { return parse(**text); };
    Parsed parsed = co_await quarn_async::run_blocking(std::move(parse_text));
    if (auto* doc = std::get_if<Doc>(&parsed)) co_return Loaded{std::move(*doc), std::nullopt};
    if (const auto* newer = std::get_if<NewerDocument>(&parsed)) {
        file_.logger().event(log::LogLevel::Warn, "quarn_library::" + file_.kind() + "::store",
                             file_.kind() + " document is from a newer version",
                             {{"version", json::Json(newer->version)}});
        co_return Loaded{Doc{}, file_.newer_message(newer->version)};
    }
    const bool moved = co_await file_.set_aside();
    if (!moved) co_return Loaded{Doc{}, file_.read_only_message()};
    co_return Loaded{Doc{}, std::nullopt};
}

template <class Doc> Task<Unit> DocumentStore<Doc>::write(const Doc& doc) {
    std::string text = serialize(doc);
    // What the next start could not read is not written.
    if (text.size() > file_.max_bytes())
        co_return std::unexpected(error::LibraryError(
            detail::document_too_large_to_write(file_.max_bytes(), file_.kind())));
    co_return co_await file_.write_text(std::move(text));
}

template <class Doc>
Task<Unit> DocumentStore<Doc>::mutate_erased(std::function<Result<bool>(Doc&)> change) {
    auto guard = co_await lock_.lock();
    if (!held_) {
        auto loaded = co_await load();
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        held_.emplace(std::move(loaded->doc));
        refusal_ = std::move(loaded->refusal);
    }
    Doc copy = *held_;
    auto changed = change(copy);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    if (!*changed) co_return Unit{};
    if (refusal_) co_return error::fail(*refusal_);
    auto written = co_await write(copy);
    if (!written) co_return std::unexpected(std::move(written.error()));
    *held_ = std::move(copy);
    co_return Unit{};
}

} // namespace quarn_library::doc_store
