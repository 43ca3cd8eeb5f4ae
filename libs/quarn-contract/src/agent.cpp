#include "quarn_contract/agent.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"

#include <algorithm>
#include <vector>

namespace quarn_contract::agent {

namespace {

void write_canonical_object(const Object& o, std::string& out) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o)
        members.push_back(&kv);
    // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like),
    // which is the UTF-8 byte order the hash requires.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
    });
    out.push_back('{');
    bool first = true;
    for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        quarn_json::append_string(out, kv->key());
        out.push_back(':');
        write_canonical(kv->value(), out);
    }
    out.push_back('}');
}

} // namespace

void write_canonical(const Value& v, std::string& out) {
    switch (v.kind()) {
    case boost::json::kind::object:
        write_canonical_object(v.get_object(), out);
        return;
    case boost::json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            write_canonical(e, out);
        }
        out.push_back(']');
        return;
    }
    default:
        quarn_json::append_value(out, v, quarn_json::WriteOptions{});
        return;
    }
}

std::string request_hash(std::string_view tool, const Object& arguments) {
    // "arguments" < "tool" in byte order, so the members are written in that order.
    std::string text = "{\"arguments\":";
    write_canonical_object(arguments, text);
    text += ",\"tool\":";
    quarn_json::append_string(text, tool);
    text.push_back('}');
    return digest::sha256_hex(text);
}

} // namespace quarn_contract::agent
