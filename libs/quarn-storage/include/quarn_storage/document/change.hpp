#pragma once
// A change of a document held in memory: what it made, and the form a store runs under its lock.
#include <expected>
#include <functional>
#include <optional>
#include <utility>

namespace quarn_storage::document {

// What a change made: its value, and whether the document changed (and is written).
template <class T> struct Change {
    T value;
    bool changed = true;
};

// `change` (Args... -> expected<a Change<T>, E>) as a function of whether it changed, which leaves
// its value in `out`: the form a store runs under its lock, one instance for every T. Both must
// outlive the function.
template <class T, class E, class... Args, class F>
std::function<std::expected<bool, E>(Args...)> erase_change(F& change, std::optional<T>& out) {
    return [&change, &out](Args... args) -> std::expected<bool, E> {
        auto r = change(std::forward<Args>(args)...);
        if (!r) return std::unexpected(std::move(r.error()));
        out.emplace(std::move(r->value));
        return r->changed;
    };
}

} // namespace quarn_storage::document
