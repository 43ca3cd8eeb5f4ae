#include "quarn_library/external_analysis_types.hpp"

namespace quarn_library::external_analysis_types {

quarn_json::Result<std::string> RawJsonText::read(quarn_json::In& in) {
    auto text = in.raw();
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

ExternalAnalysisError ExternalAnalysisError::gone(std::string_view message) {
    ExternalAnalysisError e(Kind::Gone);
    e.message_ = std::string(message);
    return e;
}

ExternalAnalysisError ExternalAnalysisError::invalid(std::string message) {
    ExternalAnalysisError e(Kind::Invalid);
    e.message_ = std::move(message);
    return e;
}

ExternalAnalysisError ExternalAnalysisError::unsupported_version(std::uint64_t version) {
    ExternalAnalysisError e(Kind::UnsupportedVersion);
    e.version_ = version;
    return e;
}

ExternalAnalysisError ExternalAnalysisError::storage(error::IoError error) {
    ExternalAnalysisError e(Kind::Storage);
    e.io_ = std::move(error);
    return e;
}

std::string ExternalAnalysisError::display() const {
    switch (kind_) {
    case Kind::Gone:
    case Kind::Invalid:
        return message_;
    case Kind::UnsupportedVersion:
        return "analysis.result version " + std::to_string(version_) + " is not supported";
    case Kind::Storage:
        break;
    }
    return "external analysis storage failed";
}

std::string_view ExternalAnalysisError::code() const noexcept {
    switch (kind_) {
    case Kind::Gone:
        return "not_found";
    case Kind::Invalid:
        return "bad_request";
    case Kind::UnsupportedVersion:
        return "api_version_unsupported";
    case Kind::Storage:
        break;
    }
    return "io";
}

} // namespace quarn_library::external_analysis_types
