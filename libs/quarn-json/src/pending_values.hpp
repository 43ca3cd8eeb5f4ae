#pragma once
// The values that the reader's one-pass take has finished and not yet given to their container,
// and the keys of the objects still open. Each container takes its elements over at its final size
// without copying them. Arrays are built as Boost.JSON's own value stack builds them (through the
// same unchecked constructor); an object of up to Boost.JSON's small size, whose keys are told
// apart by their fingerprints, gets its members without the search for each key that every other
// way of building one makes (the keys' search was a tenth of the read), and any other object goes
// through the unchecked constructor, which keeps one member for a key given twice, so a repeated
// key shows as a member fewer. These use Boost.JSON's inner interface, as in the 1.81 that
// install-deps pins: another version must pass the reader's repeated-key tests before it is taken.
// Not installed.
#include "quarn_json/value.hpp"

#include "key_print.hpp"

#include <boost/json/pilfer.hpp>
#include <boost/json/storage_ptr.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace boost::json {

// Boost.JSON's object befriends a class of this name (for its own tests, which the program never
// links). Through it the reader places members in an object's table, whose keys it has already
// found distinct, and counts them in: the table of a small object is its members alone, found by
// a linear search, so a table so filled is one that insertion would have made.
class object_test {
public:
    // The `count` members (keys from `key_at`, values pilfered from `values`) into `o`, which has
    // just been made with room for them and is small; each is counted in as soon as it stands,
    // so that an allocation failure leaves an object that destroys what it holds.
    template <class KeyAt>
    static void fill_distinct(object& o, value* values, std::size_t count, KeyAt key_at) {
        for (std::size_t k = 0; k < count; ++k) {
            ::new (&(*o.t_)[k]) key_value_pair(key_at(k), pilfer(values[k]));
            ++o.t_->size;
        }
    }
};

} // namespace boost::json

namespace quarn_json::detail {

// The objects whose table is only their members, searched linearly.
inline constexpr std::size_t kSmallObject = boost::json::detail::small_object_size_;

class PendingValues {
public:
    // Not value-initialised: the room for the first keys is left as it is.
    PendingValues() {}
    PendingValues(const PendingValues&) = delete;
    PendingValues& operator=(const PendingValues&) = delete;
    ~PendingValues() {
        clear();
        ::operator delete(begin_);
        if (keys_ != first_keys_) ::operator delete(keys_);
    }

    // Destroys what waits (what a pass that gave up had built).
    void clear() noexcept {
        while (top_ != begin_)
            (--top_)->~Value();
        key_count_ = 0;
        key_text_.clear();
    }

    // A key of the object being read. `stable` keys are views of the text, which outlives the
    // pass; any other (a decoded escape) is copied here until its object is made.
    [[gnu::always_inline]] void push_key(std::string_view key, bool stable) {
        push_key(key, key_fingerprint(key.data(), key.size()), stable);
    }
    // The same, its fingerprint already taken.
    [[gnu::always_inline]] void push_key(std::string_view key, std::uint32_t print,
                                         bool stable = true) {
        if (key_count_ == key_capacity_) [[unlikely]]
            grow_keys();
        Key& k = keys_[key_count_];
        k.data = key.data();
        k.at = key_text_.size();
        k.size = static_cast<std::uint32_t>(key.size());
        prints_[key_count_] = print;
        ++key_count_;
        if (!stable) [[unlikely]] {
            k.data = nullptr;
            key_text_.append(key);
        }
    }
    // Made at its size from the bytes, then moved into its place: three calls into Boost.JSON
    // fewer than its string from a view, which assigns the view after making an empty string.
    [[gnu::always_inline]] void push_string(std::string_view s) {
        construct(boost::json::string(s.data(), s.data() + s.size(), storage()));
    }
    [[gnu::always_inline]] void push_uint64(std::uint64_t u) { construct(u, storage()); }
    [[gnu::always_inline]] void push_int64(std::int64_t i) { construct(i, storage()); }
    [[gnu::always_inline]] void push_double(double d) { construct(d, storage()); }
    [[gnu::always_inline]] void push_bool(bool b) { construct(b, storage()); }
    [[gnu::always_inline]] void push_null() { construct(nullptr, storage()); }

    // The last `count` keys and values, as an object in the first value's place; false when it
    // holds fewer members (a key was repeated), the object then waiting like any other value.
    [[gnu::noinline]] bool push_object(std::size_t count) {
        const std::size_t first = key_count_ - count;
        const std::size_t members = count <= kSmallObject && distinct(prints_ + first, count)
                                        ? push_distinct_object(count, keys_ + first)
                                        : push_unchecked_object(count, keys_ + first);
        // The copied keys of the objects inside this one went when those were made.
        if (count > 0) key_text_.resize(keys_[first].at);
        key_count_ = first;
        return members == count;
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
    struct Key {
        const char* data; // in the text; null when the key is in key_text_ from `at` on
        std::size_t at;   // the size of key_text_ before the key
        std::uint32_t size;
    };

    // The fingerprints of a small object's keys that were last found distinct, for each of a few
    // shapes: the objects of a document are mostly records of a few kinds, each kind with the
    // same keys in the same order, so most objects are told distinct by one comparison with the
    // last object of their kind rather than by comparing every pair of their keys. The shapes
    // are kept in sets of a few, picked by their first and last keys and their size, the latest
    // first.
    struct KnownKeys {
        std::uint32_t count = 0;
        std::uint32_t prints[kSmallObject];
    };
    static constexpr std::size_t kKnownSets = 16;
    static constexpr std::size_t kKnownWays = 4;
    static_assert(kKnownSets == 16, "the set is picked by the top four bits of a word");
    static constexpr std::size_t kFewKeys = 4;
    static constexpr std::size_t kPairsBeforeKeeping = 500;

    [[gnu::always_inline]] boost::json::string_view key_view(const Key& k) const {
        return {k.data ? k.data : key_text_.data() + k.at, k.size};
    }

    // Whether no two of the `count` (at most kSmallObject) fingerprints are the same, so that no
    // key is repeated.
    [[gnu::always_inline]] bool distinct(const std::uint32_t* prints, std::size_t count) {
        // A few keys are compared pair by pair at once.
        if (count <= kFewKeys) return no_two_alike(prints, count);
        return distinct_known(prints, count);
    }

    bool distinct_known(const std::uint32_t* prints, std::size_t count) {
        if (!known_) [[unlikely]] {
            // A text of a few objects gains nothing from keeping their shapes: they are kept once
            // its keys have been compared pair by pair some hundreds of times, which took several
            // times the keeping's own cost.
            pairs_compared_ += count * (count - 1) / 2;
            if (pairs_compared_ < kPairsBeforeKeeping) return no_two_alike(prints, count);
            known_ = std::make_unique<KnownKeys[]>(kKnownSets * kKnownWays);
        }
        const std::uint32_t pick =
            ((prints[0] ^ (prints[count - 1] * 0x9E3779B1u)) + static_cast<std::uint32_t>(count)) *
            0x85EBCA6Bu;
        KnownKeys* const set = known_.get() + kKnownWays * (pick >> 28);
        for (std::size_t way = 0; way < kKnownWays; ++way) {
            if (set[way].count != count) continue;
            std::uint32_t differ = 0;
            for (std::size_t k = 0; k < count; ++k)
                differ |= set[way].prints[k] ^ prints[k];
            if (differ == 0) return true;
        }
        if (!no_two_alike(prints, count)) return false;
        std::copy_backward(set, set + kKnownWays - 1, set + kKnownWays);
        set[0].count = static_cast<std::uint32_t>(count);
        std::memcpy(set[0].prints, prints, count * sizeof *prints);
        return true;
    }

    [[gnu::always_inline]] static bool no_two_alike(const std::uint32_t* prints,
                                                    std::size_t count) {
        bool same = false;
        for (std::size_t j = 1; j < count; ++j)
            for (std::size_t k = 0; k < j; ++k)
                same |= prints[k] == prints[j];
        return !same;
    }

    // The object of the last `count` values, whose keys are distinct and at most kSmallObject, in
    // the first value's place: made in the free place above the values, and counted as pending
    // until it is moved down (so that a failure midway destroys it).
    std::size_t push_distinct_object(std::size_t count, const Key* keys) {
        reserve_one();
        Value* const values = top_ - count;
        Value* const made = top_;
        boost::json::detail::access::construct_value(made, boost::json::object_kind, storage());
        ++top_;
        boost::json::object& o = made->get_object();
        o.reserve(count);
        boost::json::object_test::fill_distinct(o, values, count,
                                                [&](std::size_t k) { return key_view(keys[k]); });
        // The values were pilfered: nulls of the default storage, nothing to free.
        std::memcpy(static_cast<void*>(values), made, sizeof(Value));
        top_ = values + 1;
        return count;
    }

    // The object of the last `count` values through Boost.JSON's unchecked constructor, from its
    // keys and values laid out side by side as it takes them, in the first value's place; the
    // number of members it kept.
    [[gnu::noinline]] std::size_t push_unchecked_object(std::size_t count, const Key* keys) {
        // The pairs are laid out in the room above the values: the keys made there and the
        // values moved (relocated, as Boost.JSON moves values) beside them.
        if (static_cast<std::size_t>(end_ - top_) < 2 * count) grow(2 * count);
        Value* const values = top_ - count;
        Value* const pairs = top_;
        std::size_t made = 0;
        struct Undo {
            Value* pairs;
            std::size_t& made;
            ~Undo() {
                // Only the keys are the pairs' own until the values are moved beside them.
                for (std::size_t k = 0; k < made; ++k)
                    pairs[2 * k].~Value();
            }
        } undo{pairs, made};
        for (; made < count; ++made)
            boost::json::detail::access::construct_value(
                pairs + 2 * made, boost::json::detail::key_t{}, key_view(keys[made]), sp_);
        for (std::size_t k = 0; k < count; ++k)
            std::memcpy(static_cast<void*>(pairs + 2 * k + 1), values + k, sizeof(Value));
        // The pairs own keys and values from here on, and destroy them if the object fails.
        made = 0;
        top_ = values;
        boost::json::detail::unchecked_object members(pairs, count, sp_);
        exchange(std::move(members));
        return values->get_object().size();
    }

    // The keys and their fingerprints in one block, the fingerprints after the keys.
    [[gnu::noinline]] void grow_keys() {
        const std::size_t capacity = 2 * key_capacity_;
        const std::size_t bytes = capacity * (sizeof(Key) + sizeof(std::uint32_t));
        auto* const keys = static_cast<Key*>(::operator new(bytes));
        auto* const prints = reinterpret_cast<std::uint32_t*>(keys + capacity);
        if (key_count_ > 0) {
            std::memcpy(static_cast<void*>(keys), keys_, key_count_ * sizeof(Key));
            std::memcpy(prints, prints_, key_count_ * sizeof(std::uint32_t));
        }
        if (keys_ != first_keys_) ::operator delete(keys_);
        keys_ = keys;
        prints_ = prints;
        key_capacity_ = capacity;
    }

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

    // Room for `room` more values at least.
    [[gnu::noinline]] void grow(std::size_t room = 1) {
        const std::size_t size = static_cast<std::size_t>(top_ - begin_);
        const std::size_t capacity = std::max<std::size_t>(size + room, size == 0 ? 64 : 2 * size);
        auto* const values = static_cast<Value*>(::operator new(capacity * sizeof(Value)));
        if (size > 0) std::memcpy(static_cast<void*>(values), begin_, size * sizeof(Value));
        ::operator delete(begin_);
        begin_ = values;
        top_ = values + size;
        end_ = values + capacity;
    }

    // The default resource, as parsed values have. Values are given one made afresh
    // (`storage`), which the compiler sees holds no count to keep, where this one would be
    // looked at for each value.
    static boost::json::storage_ptr storage() noexcept { return {}; }
    boost::json::storage_ptr sp_; // for the containers, which take a reference
    Value* begin_ = nullptr;
    Value* top_ = nullptr;
    Value* end_ = nullptr;
    // The keys of the open objects, innermost last, and their fingerprints beside them.
    // Room for the first few, in place: most texts need no more, and a small text so takes no
    // block for them.
    static constexpr std::size_t kFirstKeys = 16;
    Key first_keys_[kFirstKeys];
    std::uint32_t first_prints_[kFirstKeys];
    Key* keys_ = first_keys_;
    std::uint32_t* prints_ = first_prints_;
    std::size_t key_count_ = 0;
    std::size_t key_capacity_ = kFirstKeys;
    std::string key_text_;
    std::unique_ptr<KnownKeys[]> known_; // once kPairsBeforeKeeping pairs have been compared
    std::size_t pairs_compared_ = 0;
};

} // namespace quarn_json::detail
