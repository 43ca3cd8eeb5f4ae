#pragma once
// The values that the reader's one-pass take has finished and not yet given to their container.
// Built as Boost.JSON's own value stack builds them (each container takes its elements over at
// its final size without copying them, through the same unchecked constructors), but inline in
// the pass rather than a library call for every value, and each object is looked at once built:
// Boost.JSON keeps one member for a key given twice, so a repeated key shows as a member fewer.
// Those constructors are Boost.JSON's inner interface, as in the 1.81 that install-deps pins:
// another version must pass the reader's repeated-key tests before it is taken. Not installed.
#include "quarn_json/value.hpp"

#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace quarn_json::detail {

class PendingValues {
public:
    PendingValues() = default;
    PendingValues(const PendingValues&) = delete;
    PendingValues& operator=(const PendingValues&) = delete;
    ~PendingValues() {
        clear();
        ::operator delete(begin_);
    }

    // Destroys what waits (what a pass that gave up had built).
    void clear() noexcept {
        while (top_ != begin_)
            (--top_)->~Value();
    }

    [[gnu::always_inline]] void push_key(std::string_view key) {
        construct(boost::json::detail::key_t{}, boost::json::string_view(key.data(), key.size()),
                  sp_);
    }
    [[gnu::always_inline]] void push_string(std::string_view s) {
        construct(boost::json::string_view(s.data(), s.size()), sp_);
    }
    [[gnu::always_inline]] void push_uint64(std::uint64_t u) { construct(u, sp_); }
    [[gnu::always_inline]] void push_int64(std::int64_t i) { construct(i, sp_); }
    [[gnu::always_inline]] void push_double(double d) { construct(d, sp_); }
    [[gnu::always_inline]] void push_bool(bool b) { construct(b, sp_); }
    [[gnu::always_inline]] void push_null() { construct(nullptr, sp_); }

    // The last `count` keys and values, as an object in their place; false when it holds fewer
    // members (a key was repeated), the object then waiting like any other value.
    bool push_object(std::size_t count) {
        reserve_one();
        top_ -= 2 * count;
        boost::json::detail::unchecked_object members(top_, count, sp_);
        exchange(std::move(members));
        return top_[-1].get_object().size() == count;
    }
    // The last `count` values, as an array in their place.
    void push_array(std::size_t count) {
        reserve_one();
        top_ -= count;
        boost::json::detail::unchecked_array elements(top_, count, sp_);
        exchange(std::move(elements));
    }

    // The one value left, once the outermost container or scalar is done.
    Value release() noexcept {
        --top_;
        Value v = std::move(*top_);
        top_->~Value();
        return v;
    }

private:
    template <class... Args> [[gnu::always_inline]] void construct(Args&&... args) {
        reserve_one();
        boost::json::detail::access::construct_value(top_, std::forward<Args>(args)...);
        ++top_;
    }

    // The container is built aside, as its elements sit where it goes, and moved there the way
    // Boost.JSON moves values (its values are relocated by copying their bytes).
    template <class Unchecked> void exchange(Unchecked&& elements) {
        alignas(Value) unsigned char built[sizeof(Value)];
        boost::json::detail::access::construct_value(reinterpret_cast<Value*>(built),
                                                     std::move(elements));
        std::memcpy(static_cast<void*>(top_), built, sizeof(Value));
        ++top_;
    }

    [[gnu::always_inline]] void reserve_one() {
        if (top_ == end_) [[unlikely]]
            grow();
    }

    [[gnu::noinline]] void grow() {
        const std::size_t size = static_cast<std::size_t>(top_ - begin_);
        const std::size_t capacity = size == 0 ? 64 : 2 * size;
        auto* const values = static_cast<Value*>(::operator new(capacity * sizeof(Value)));
        if (size > 0) std::memcpy(static_cast<void*>(values), begin_, size * sizeof(Value));
        ::operator delete(begin_);
        begin_ = values;
        top_ = values + size;
        end_ = values + capacity;
    }

    boost::json::storage_ptr sp_; // the default resource, as parsed values have
    Value* begin_ = nullptr;
    Value* top_ = nullptr;
    Value* end_ = nullptr;
};

} // namespace quarn_json::detail
