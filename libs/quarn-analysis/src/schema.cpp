#include "quarn_analysis/schema.hpp"

#include "quarn_json/writer.hpp"

namespace quarn_analysis::schema {

quarn_json::Result<std::vector<Finite>> NumberListCodec::read(quarn_json::In& in) {
    return quarn_json::Codec<std::vector<Finite>>::read(in);
}

quarn_json::Value NumberListCodec::write(const std::vector<Finite>& v) {
    quarn_json::Array a;
    a.reserve(v.size());
    for (Finite f : v)
        a.push_back(quarn_json::Value(f.value()));
    return quarn_json::Value(std::move(a));
}

std::string_view pitch_class_name(PitchClass p) {
    return quarn_json::tag_of(p);
}
std::optional<PitchClass> pitch_class_from_name(std::string_view text) {
    return quarn_json::from_tag<PitchClass>(text);
}
std::string_view scale_name(Scale s) {
    return quarn_json::tag_of(s);
}
std::optional<Scale> scale_from_name(std::string_view text) {
    return quarn_json::from_tag<Scale>(text);
}

Object tool_stamp() {
    Object o;
    o.emplace("quarn-analysis", "0.0.1");
    return o;
}

Value to_value(const AnalysisV1& doc) {
    return quarn_json::to_value(doc);
}

void append_json(std::string& out, const AnalysisV1& doc) {
    quarn_json::append_value(out, to_value(doc), {});
}

std::string to_json(const AnalysisV1& doc) {
    std::string out;
    append_json(out, doc);
    return out;
}

quarn_json::Result<AnalysisV1> from_json(std::string_view text) {
    return quarn_json::from_text<AnalysisV1>(text);
}

quarn_json::Result<AnalysisV1> from_value(const Value& v) {
    return quarn_json::from_value<AnalysisV1>(v);
}

quarn_json::Result<std::optional<KeyEstimate>> read_optional_key(quarn_json::In& in) {
    return quarn_json::Codec<std::optional<KeyEstimate>>::read(in);
}

} // namespace quarn_analysis::schema
