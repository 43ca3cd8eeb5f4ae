#include "quarn_json/codec.hpp"
#include "quarn_json/enum_content.hpp"

#include "quarn_json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quarn_json {

namespace {

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return double_text(d);
}

} // namespace

void append_debug_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const utf8::CodePoint cp = utf8::decode_at(s, i);
        const std::string_view bytes = s.substr(i, cp.length);
        i += cp.length;
        if (!cp.valid) {
            out.append(bytes);
            continue;
        }
        switch (cp.value) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
            else
                out.append(bytes);
        }
    }
    out.push_back('"');
}

std::string debug_string(std::string_view s) {
    std::string out;
    append_debug_string(out, s);
    return out;
}

std::string describe(const Scalar& s, NullWord null_word) {
    switch (s.kind) {
    case Kind::Null:
        return null_word == NullWord::Null ? "null" : "unit value";
    case Kind::Bool:
        return s.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
        switch (s.form) {
        case NumberForm::Unsigned:
            return fmt::format("integer `{}`", s.u);
        case NumberForm::Negative:
            return fmt::format("integer `{}`", s.i);
        case NumberForm::Double:
            return fmt::format("floating point `{}`", float_text(s.d));
        }
        break;
    case Kind::String: {
        std::string out = "string ";
        append_debug_string(out, s.text);
        return out;
    }
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "value";
}

std::string name_list(std::span<const std::string_view> names) {
    switch (names.size()) {
    case 0:
        return "nothing";
    case 1:
        return fmt::format("`{}`", names[0]);
    case 2:
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
        std::string out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("`{}`", names[i]);
        }
        return out;
    }
    }
}

Error missing_field(const In& in, std::string_view key) {
    return in.error(fmt::format("missing field `{}`", key));
}

Error duplicate_field(const In& in, std::string_view key) {
    return in.error(fmt::format("duplicate field `{}`", key));
}

Error unknown_field(const In& in, std::string_view key,
                    std::span<const std::string_view> expected) {
    if (expected.empty())
        return in.error(fmt::format("unknown field `{}`, there are no fields", key));
    return in.error(fmt::format("unknown field `{}`, expected {}", key, name_list(expected)));
}

Error unknown_variant(const In& in, std::string_view tag,
                      std::span<const std::string_view> expected) {
    if (expected.empty())
        return in.error(fmt::format("unknown variant `{}`, there are no variants", tag));
    return in.error(fmt::format("unknown variant `{}`, expected {}", tag, name_list(expected)));
}

std::string struct_expectation(std::string_view name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

Error short_array(const In& in, std::size_t position, std::string_view expectation) {
    return in.error(fmt::format("invalid length {}, expected {}", position, expectation));
}

Error long_array(In& in, std::size_t read_so_far) {
    std::size_t total = read_so_far;
    while (true) {
        // the caller has just been told that one more element follows
        ++total;
        if (auto r = in.skip(); !r) return r.error();
        auto more = in.next_element();
        if (!more) return more.error();
        if (!*more) break;
    }
    return in.error(fmt::format("invalid length {}, expected fewer elements in array", total));
}

Error wrong_type(In& in, Kind found, std::string_view expectation) {
    if (found == Kind::Array)
        return in.error(fmt::format("invalid type: sequence, expected {}", expectation));
    if (found == Kind::Object)
        return in.error(fmt::format("invalid type: map, expected {}", expectation));
    auto s = in.scalar();
    if (!s) return s.error();
    return in.error(
        fmt::format("invalid type: {}, expected {}", describe(*s, in.null_word()), expectation));
}

Result<bool> Codec<bool>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Bool) return std::unexpected(wrong_type(in, *k, "a boolean"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    return s->boolean;
}

Result<std::string> Codec<std::string>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::String) return std::unexpected(wrong_type(in, *k, "a string"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    return std::string(s->text);
}

Result<double> Codec<double>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Number) return std::unexpected(wrong_type(in, *k, "f64"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    return s->as_double();
}

Result<Object> Codec<Object>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object) return std::unexpected(wrong_type(in, *k, "a map"));
    auto v = in.take(DuplicateKeys::LastWins);
    if (!v) return std::unexpected(v.error());
    return std::move(v->get_object());
}

namespace detail {

Result<std::uint64_t> read_unsigned(In& in, std::uint64_t max, std::string_view width) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Number) return std::unexpected(wrong_type(in, *k, width));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    switch (s->form) {
    case NumberForm::Unsigned:
        if (s->u > max)
            return std::unexpected(
                in.error(fmt::format("invalid value: integer `{}`, expected {}", s->u, width)));
        return s->u;
    case NumberForm::Negative:
        return std::unexpected(
            in.error(fmt::format("invalid value: integer `{}`, expected {}", s->i, width)));
    case NumberForm::Double:
        break;
    }
    return std::unexpected(
        in.error(fmt::format("invalid type: {}, expected {}", describe(*s), width)));
}

Result<std::int64_t> read_signed(In& in, std::int64_t min, std::int64_t max,
                                 std::string_view width) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Number) return std::unexpected(wrong_type(in, *k, width));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    switch (s->form) {
    case NumberForm::Unsigned:
        if (s->u > static_cast<std::uint64_t>(max))
            return std::unexpected(
                in.error(fmt::format("invalid value: integer `{}`, expected {}", s->u, width)));
        return static_cast<std::int64_t>(s->u);
    case NumberForm::Negative:
        if (s->i < min)
            return std::unexpected(
                in.error(fmt::format("invalid value: integer `{}`, expected {}", s->i, width)));
        return s->i;
    case NumberForm::Double:
        break;
    }
    return std::unexpected(
        in.error(fmt::format("invalid type: {}, expected {}", describe(*s), width)));
}

} // namespace detail

Result<std::size_t> read_enum_index(In& in, std::span<const std::string_view> tags) {
    auto find = [&](std::string_view t) -> std::size_t {
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == t) return i;
        return tags.size();
    };
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == Kind::String) {
        auto s = in.scalar();
        if (!s) return std::unexpected(s.error());
        const std::size_t i = find(s->text);
        if (i == tags.size()) return std::unexpected(unknown_variant(in, s->text, tags));
        return i;
    }
    if (*k != Kind::Object) return std::unexpected(wrong_type(in, *k, "string or map"));
    const auto single = [&] {
        return in.error("invalid value: map, expected map with a single key");
    };
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(single());
    const std::size_t i = find(**key);
    if (i == tags.size()) return std::unexpected(unknown_variant(in, **key, tags));
    auto vk = in.peek();
    if (!vk) return std::unexpected(vk.error());
    if (*vk != Kind::Null) return std::unexpected(wrong_type(in, *vk, "unit"));
    if (auto s = in.scalar(); !s) return std::unexpected(s.error());
    auto next = in.next_key();
    if (!next) return std::unexpected(next.error());
    if (*next) return std::unexpected(single());
    return i;
}

Result<std::size_t> read_enum_content_index(In& in, std::span<const std::string_view> tags) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k == Kind::String) {
        auto s = in.scalar();
        if (!s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == s->text) return i;
        return std::unexpected(unknown_variant(in, s->text, tags));
    }
    if (*k == Kind::Number) {
        auto s = in.scalar();
        if (!s) return std::unexpected(s.error());
        if (s->form != NumberForm::Unsigned)
            return std::unexpected(
                in.error("invalid type: " + describe(*s) + ", expected variant identifier"));
        if (s->u < tags.size()) return static_cast<std::size_t>(s->u);
        return std::unexpected(in.error(fmt::format(
            "invalid value: integer `{}`, expected variant index 0 <= i < {}", s->u, tags.size())));
    }
    return std::unexpected(wrong_type(in, *k, "variant identifier"));
}

Value renderer_copy(const Value& v) {
    switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return json_number(*number_as_double(v));
    case boost::json::kind::array: {
        Array a;
        a.reserve(v.get_array().size());
        for (const auto& e : v.get_array())
            a.push_back(renderer_copy(e));
        return Value(std::move(a));
    }
    case boost::json::kind::object: {
        Object o;
        o.reserve(v.get_object().size());
        for (const auto& kv : v.get_object())
            o.emplace(kv.key(), renderer_copy(kv.value()));
        return Value(std::move(o));
    }
    default:
        return v;
    }
}

} // namespace quarn_json
