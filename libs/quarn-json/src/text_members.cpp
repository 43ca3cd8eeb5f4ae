// The reader's assembly of whole values: take() builds a value in one pass that refuses repeated
// keys (take_unique, text_take.cpp), and reads it again member by member when one turns up
// (take_members).
#include "quarn_json/input.hpp"

#include "pending_values.hpp"

#include <fmt/format.h>

#include <vector>

namespace quarn_json {

Result<Value> TextIn::take(DuplicateKeys duplicates) {
    // Repeated keys are rare: the value is built in one pass that refuses them, and read again
    // member by member when one turns up. So is an error, which is read again too: a repeated key
    // before it must be what is reported, as the member-by-member reading finds it first.
    const std::size_t start = pos_;
    const std::size_t depth = frames_.size();
    const bool colon = pending_colon_;
    if (auto v = take_unique(); v && *v) return std::move(*v);
    pending_values_->clear(); // what the pass had built
    pos_ = start;
    frames_.resize(depth);
    pending_colon_ = colon;
    return take_members(duplicates);
}

Result<Value> TextIn::take_members(DuplicateKeys duplicates) {
    struct Building {
        Value value;
        // The slot of the member being read; null when a repeated key's value is to be dropped.
        Value* slot = nullptr;
    };
    std::vector<Building> stack;
    Value result;
    bool done = false;

    auto attach = [&](Value v) {
        if (stack.empty()) {
            result = std::move(v);
            done = true;
            return;
        }
        Building& top = stack.back();
        if (top.value.is_array()) {
            top.value.get_array().push_back(std::move(v));
        } else if (top.slot) {
            // No member is added to this object while its pending value is built, so the slot
            // stays valid.
            *top.slot = std::move(v);
        }
    };

    while (true) {
        auto k = peek();
        if (!k) return std::unexpected(k.error());
        if (*k == Kind::Array) {
            if (auto r = begin_array(); !r) return std::unexpected(r.error());
            stack.push_back(Building{Value(boost::json::array_kind), nullptr});
        } else if (*k == Kind::Object) {
            if (auto r = begin_object(); !r) return std::unexpected(r.error());
            stack.push_back(Building{Value(boost::json::object_kind), nullptr});
        } else {
            auto s = scalar();
            if (!s) return std::unexpected(s.error());
            attach(s->to_value());
            if (done) return result;
        }
        // advance: find the next value slot, closing finished containers
        while (!stack.empty()) {
            Building& top = stack.back();
            if (top.value.is_object()) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (*key) {
                    const std::string_view kv = **key;
                    auto [it, inserted] = top.value.get_object().emplace(kv, nullptr);
                    if (!inserted && duplicates == DuplicateKeys::Refuse) {
                        return std::unexpected(error(fmt::format("duplicate field `{}`", kv)));
                    }
                    top.slot = (inserted || duplicates == DuplicateKeys::LastWins) ? &it->value()
                                                                                   : nullptr;
                    break;
                }
            } else {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (*more) break;
            }
            Value finished = std::move(top.value);
            stack.pop_back();
            attach(std::move(finished));
            if (done) return result;
        }
    }
}

} // namespace quarn_json
