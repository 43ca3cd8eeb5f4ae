#include "quarn_json/input.hpp"

#include "quarn_json/writer.hpp"

namespace quarn_json {

ValueIn::ValueIn(const Value& root, NullWord null_word) : next_(&root), null_word_(null_word) {}

Result<Kind> ValueIn::peek() {
    switch (next_->kind()) {
    case boost::json::kind::null:
        return Kind::Null;
    case boost::json::kind::bool_:
        return Kind::Bool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
        return Kind::Number;
    case boost::json::kind::string:
        return Kind::String;
    case boost::json::kind::array:
        return Kind::Array;
    case boost::json::kind::object:
        return Kind::Object;
    }
    return Kind::Null;
}

Result<Scalar> ValueIn::scalar() {
    const Value& v = *next_;
    Scalar s;
    switch (v.kind()) {
    case boost::json::kind::null:
        s.kind = Kind::Null;
        break;
    case boost::json::kind::bool_:
        s.kind = Kind::Bool;
        s.boolean = v.get_bool();
        break;
    case boost::json::kind::int64:
        s.kind = Kind::Number;
        if (v.get_int64() < 0) {
            s.form = NumberForm::Negative;
            s.i = v.get_int64();
        } else {
            s.form = NumberForm::Unsigned;
            s.u = static_cast<std::uint64_t>(v.get_int64());
        }
        break;
    case boost::json::kind::uint64:
        s.kind = Kind::Number;
        s.form = NumberForm::Unsigned;
        s.u = v.get_uint64();
        break;
    case boost::json::kind::double_:
        s.kind = Kind::Number;
        s.form = NumberForm::Double;
        s.d = v.get_double();
        break;
    case boost::json::kind::string:
        s.kind = Kind::String;
        s.text = std::string_view(v.get_string().data(), v.get_string().size());
        break;
    default:
        return std::unexpected(Error{"expected a scalar value"});
    }
    return s;
}

Result<void> ValueIn::begin_array() {
    frames_.push_back(Frame{next_, 0});
    return {};
}

Result<bool> ValueIn::next_element() {
    Frame& f = frames_.back();
    const auto& a = f.container->get_array();
    if (f.index < a.size()) {
        next_ = &a[f.index++];
        return true;
    }
    frames_.pop_back();
    return false;
}

Result<void> ValueIn::begin_object() {
    frames_.push_back(Frame{next_, 0});
    return {};
}

Result<std::optional<std::string_view>> ValueIn::next_key() {
    Frame& f = frames_.back();
    const auto& o = f.container->get_object();
    if (f.index < o.size()) {
        const auto& kv = *(o.begin() + static_cast<std::ptrdiff_t>(f.index++));
        next_ = &kv.value();
        return std::optional<std::string_view>{std::string_view(kv.key().data(), kv.key().size())};
    }
    frames_.pop_back();
    return std::optional<std::string_view>{};
}

Result<void> ValueIn::skip() {
    return {};
}

Result<Value> ValueIn::take(DuplicateKeys) {
    return *next_;
}

Result<std::string_view> ValueIn::raw() {
    scratch_.clear();
    append_value(scratch_, *next_, WriteOptions{});
    return std::string_view(scratch_);
}

} // namespace quarn_json
