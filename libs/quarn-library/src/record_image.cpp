#include "record_image.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <tuple>

namespace quarn_library::store::internal {

namespace {

// A record read and written through its field list.
template <class T>
concept Listed = requires {
    T::json_fields();
};

template <class T> constexpr bool keeps_others() {
    return quarn_json::unknown_policy<T>() == quarn_json::Unknown::Keep;
}

// The number of members of an aggregate: the most initialisers it takes.
struct AnyMember {
    template <class T> operator T() const;
};
template <class T, class... Taken> constexpr std::size_t member_count() {
    if constexpr (requires { T{Taken{}..., AnyMember{}}; })
        return member_count<T, Taken..., AnyMember>();
    else
        return sizeof...(Taken);
}

// Every member is named by the field list, or is the `extra` of a record that keeps the members
// it does not name: a member left out of the list would be left out of the image, and a change
// of it would look like none.
template <Listed T> constexpr void check_listed() {
    constexpr std::size_t listed = decltype(T::json_fields())::size + (keeps_others<T>() ? 1 : 0);
    static_assert(member_count<T>() == listed, "a member of a stored record is not in its list");
}

// `each` of the members of `r` in its list's order, then of its `extra` when it keeps the
// members the list does not name, while `each` answers true; whether it always did.
template <Listed T, class F> bool all_members(T& r, F&& each) {
    using Record = std::remove_const_t<T>;
    check_listed<Record>();
    const bool listed =
        quarn_json::apply([&r, &each](const auto&... f) { return (each(r.*(f.member)) && ...); },
                          Record::json_fields());
    if constexpr (keeps_others<Record>())
        return listed && each(r.extra);
    else
        return listed;
}

template <Listed T, class F> void for_each_member(T& r, F&& each) {
    all_members(r, [&each](auto& m) {
        each(m);
        return true;
    });
}

using Kind = boost::json::kind;

// Each member type has its own overload; any other type is refused at compile time (the
// deleted template) instead of being converted into one of them.
class ImageOut {
public:
    explicit ImageOut(std::string& out) : out_(out) {}

    template <class T> void member(const T&) = delete;
    void member(const std::string& s) { text(s); }
    void member(bool b) { out_.push_back(b ? '\1' : '\0'); }
    void member(double d) { bits(std::bit_cast<std::uint64_t>(d)); }
    void member(const Finite& f) { member(f.value()); }
    template <class T> void member(const std::optional<T>& o) {
        member(o.has_value());
        if (o) member(*o);
    }
    template <class T> void member(const std::vector<T>& v) {
        size(v.size());
        for (const auto& item : v)
            member(item);
    }
    void member(const json::JsonMap& o) {
        size(o.size());
        for (const auto& kv : o) {
            text(kv.key());
            member(kv.value());
        }
    }
    void member(const json::Json& v) {
        out_.push_back(static_cast<char>(v.kind()));
        switch (v.kind()) {
        case Kind::null:
            return;
        case Kind::bool_:
            return member(v.get_bool());
        case Kind::int64:
            return bits(static_cast<std::uint64_t>(v.get_int64()));
        case Kind::uint64:
            return bits(v.get_uint64());
        case Kind::double_:
            return member(v.get_double());
        case Kind::string:
            return text(v.get_string());
        case Kind::array:
            size(v.get_array().size());
            for (const auto& item : v.get_array())
                member(item);
            return;
        case Kind::object:
            return member(v.get_object());
        }
    }
    template <Listed T> void member(const T& r) {
        for_each_member(r, [this](const auto& m) { member(m); });
    }

private:
    void size(std::size_t n) {
        for (; n >= 0x80; n >>= 7)
            out_.push_back(static_cast<char>((n & 0x7f) | 0x80));
        out_.push_back(static_cast<char>(n));
    }
    void text(std::string_view s) {
        size(s.size());
        out_.append(s);
    }
    void bits(std::uint64_t b) {
        char raw[sizeof b];
        std::memcpy(raw, &b, sizeof b);
        out_.append(raw, sizeof b);
    }

    std::string& out_;
};

// The reverse of ImageOut, over an image it wrote.
class ImageIn {
public:
    explicit ImageIn(std::string_view in) : in_(in) {}

    template <class T> void member(T&) = delete;
    void member(std::string& s) { s = text(); }
    void member(bool& b) { b = in_[at_++] != '\0'; }
    void member(double& d) { d = std::bit_cast<double>(bits()); }
    void member(Finite& f) {
        double d = 0;
        member(d);
        const auto finite = Finite::make(d);
        assert(finite);
        f = finite.value_or(Finite{});
    }
    template <class T> void member(std::optional<T>& o) {
        bool present = false;
        member(present);
        if (present)
            member(o.emplace());
        else
            o.reset();
    }
    template <class T> void member(std::vector<T>& v) {
        const std::size_t n = size();
        v.clear();
        v.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            member(v.emplace_back());
    }
    void member(json::JsonMap& o) {
        const std::size_t n = size();
        o.clear();
        o.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view key = text();
            json::Json v;
            member(v);
            o.emplace(key, std::move(v));
        }
    }
    void member(json::Json& v) {
        switch (static_cast<Kind>(in_[at_++])) {
        case Kind::null:
            v = nullptr;
            return;
        case Kind::bool_: {
            bool b = false;
            member(b);
            v = b;
            return;
        }
        case Kind::int64:
            v = static_cast<std::int64_t>(bits());
            return;
        case Kind::uint64:
            v = bits();
            return;
        case Kind::double_: {
            double d = 0;
            member(d);
            v = d;
            return;
        }
        case Kind::string:
            v = boost::json::string_view(text());
            return;
        case Kind::array: {
            auto& a = v.emplace_array();
            const std::size_t n = size();
            a.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                member(a.emplace_back(nullptr));
            return;
        }
        case Kind::object:
            member(v.emplace_object());
            return;
        }
    }
    template <Listed T> void member(T& r) {
        for_each_member(r, [this](auto& m) { member(m); });
    }

    std::string_view text() {
        const std::size_t n = size();
        const std::string_view s = in_.substr(at_, n);
        at_ += n;
        return s;
    }

private:
    std::size_t size() {
        std::size_t n = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(in_[at_++]);
            n |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if (byte < 0x80) return n;
        }
    }
    std::uint64_t bits() {
        std::uint64_t b = 0;
        std::memcpy(&b, in_.data() + at_, sizeof b);
        at_ += sizeof b;
        return b;
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// Whether an image is that of a record, read beside the record's members without writing
// anything: a change of the whole document compares every track this way. Each member answers
// whether it matched, and the walk stops at the first that did not; until then record and image
// have the same shape, so the walk stays inside the image.
class ImageMatch {
public:
    explicit ImageMatch(std::string_view image) : in_(image) {}

    bool at_end() const { return at_ == in_.size(); }

    template <class T> bool member(const T&) = delete;
    bool member(const std::string& s) { return text(s); }
    bool member(bool b) { return byte(b ? '\1' : '\0'); }
    bool member(double d) { return bits(std::bit_cast<std::uint64_t>(d)); }
    bool member(const Finite& f) { return member(f.value()); }
    template <class T> bool member(const std::optional<T>& o) {
        return member(o.has_value()) && (!o || member(*o));
    }
    template <class T> bool member(const std::vector<T>& v) {
        return size(v.size()) &&
               std::all_of(v.begin(), v.end(), [this](const T& item) { return member(item); });
    }
    bool member(const json::JsonMap& o) {
        return size(o.size()) && std::all_of(o.begin(), o.end(), [this](const auto& kv) {
                   return text(kv.key()) && member(kv.value());
               });
    }
    bool member(const json::Json& v) {
        if (!byte(static_cast<char>(v.kind()))) return false;
        switch (v.kind()) {
        case Kind::null:
            return true;
        case Kind::bool_:
            return member(v.get_bool());
        case Kind::int64:
            return bits(static_cast<std::uint64_t>(v.get_int64()));
        case Kind::uint64:
            return bits(v.get_uint64());
        case Kind::double_:
            return member(v.get_double());
        case Kind::string:
            return text(v.get_string());
        case Kind::array: {
            const auto& a = v.get_array();
            return size(a.size()) &&
                   std::all_of(a.begin(), a.end(),
                               [this](const json::Json& item) { return member(item); });
        }
        case Kind::object:
            return member(v.get_object());
        }
        return false;
    }
    template <Listed T> bool member(const T& r) {
        return all_members(r, [this](const auto& m) { return member(m); });
    }

private:
    bool byte(char c) { return at_ < in_.size() && in_[at_++] == c; }
    bool size(std::size_t n) {
        for (; n >= 0x80; n >>= 7)
            if (!byte(static_cast<char>((n & 0x7f) | 0x80))) return false;
        return byte(static_cast<char>(n));
    }
    bool text(std::string_view s) {
        if (!size(s.size()) || in_.size() - at_ < s.size()) return false;
        const bool same = s.empty() || std::memcmp(in_.data() + at_, s.data(), s.size()) == 0;
        at_ += s.size();
        return same;
    }
    bool bits(std::uint64_t b) {
        std::uint64_t got = 0;
        if (in_.size() - at_ < sizeof got) return false;
        std::memcpy(&got, in_.data() + at_, sizeof got);
        at_ += sizeof got;
        return got == b;
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// image_id reads the first member only.
static_assert(quarn_json::get<0>(TrackRecord::json_fields()).key == "id");
static_assert(std::is_same_v<decltype(TrackRecord::id), std::string>);

// An image is made in room the thread keeps: grown in a string of its own, it would take several
// allocations and up to twice its size.
std::string_view image_in_scratch(const TrackRecord& t) {
    thread_local std::string scratch;
    scratch.clear();
    ImageOut(scratch).member(t);
    return scratch;
}

} // namespace

std::string image_of(const TrackRecord& t) {
    return std::string(image_in_scratch(t));
}

bool has_image(const TrackRecord& t, std::string_view image) {
    ImageMatch match(image);
    return match.member(t) && match.at_end();
}

TrackRecord from_image(std::string_view image) {
    TrackRecord t;
    ImageIn(image).member(t);
    return t;
}

std::string_view image_id(std::string_view image) {
    return ImageIn(image).text();
}

} // namespace quarn_library::store::internal
