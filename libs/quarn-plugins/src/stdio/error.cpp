#include "quarn_plugins/stdio/error.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_plugins/zip_guard.hpp"

namespace quarn_plugins::stdio::error {

ErrorCode ErrorCode::parse(std::string_view code) {
    ErrorCode c;
    if (code == "bad_request")
        c.kind_ = Kind::BadRequest;
    else if (code == "bad_args")
        c.kind_ = Kind::BadArgs;
    else if (code == "unsupported_protocol")
        c.kind_ = Kind::UnsupportedProtocol;
    else if (code == "unknown_verb")
        c.kind_ = Kind::UnknownVerb;
    else if (code == "analysis_failed")
        c.kind_ = Kind::AnalysisFailed;
    else if (code == "write_failed")
        c.kind_ = Kind::WriteFailed;
    else
        c.other_ = std::string(code);
    return c;
}

std::string ErrorCode::name() const {
    switch (kind_) {
    case Kind::BadRequest:
        return "BadRequest";
    case Kind::BadArgs:
        return "BadArgs";
    case Kind::UnsupportedProtocol:
        return "UnsupportedProtocol";
    case Kind::UnknownVerb:
        return "UnknownVerb";
    case Kind::AnalysisFailed:
        return "AnalysisFailed";
    case Kind::WriteFailed:
        return "WriteFailed";
    case Kind::Other:
        break;
    }
    return "Other(" + zip_guard::quoted(other_) + ")";
}

StdioError StdioError::entry_outside(std::string entry) {
    return {Kind::EntryOutside, std::move(entry)};
}
StdioError StdioError::spawn(std::string path, std::string error) {
    return {Kind::Spawn, std::move(path), std::move(error)};
}
StdioError StdioError::io(std::string error) {
    return {Kind::Io, std::move(error)};
}
StdioError StdioError::timeout(std::string verb, std::uint64_t millis) {
    StdioError e{Kind::Timeout, std::move(verb)};
    e.millis_ = millis;
    return e;
}
StdioError StdioError::exited(std::string verb, std::string tail) {
    return {Kind::Exited, std::move(verb), std::move(tail)};
}
StdioError StdioError::poisoned() {
    return {Kind::Poisoned, {}};
}
StdioError StdioError::bad_response(std::string detail) {
    return {Kind::BadResponse, std::move(detail)};
}
StdioError StdioError::id_mismatch(std::string request_id, quarn_json::Value response_id) {
    StdioError e{Kind::IdMismatch, std::move(request_id)};
    e.response_id_ = std::move(response_id);
    return e;
}
StdioError StdioError::hello_mismatch(std::string detail) {
    return {Kind::HelloMismatch, std::move(detail)};
}
StdioError StdioError::plugin(std::string message, ErrorCode code) {
    StdioError e{Kind::Plugin, std::move(message)};
    e.code_ = std::move(code);
    return e;
}
StdioError StdioError::report_outside(std::string path) {
    return {Kind::ReportOutside, std::move(path)};
}

std::string StdioError::display() const {
    switch (kind_) {
    case Kind::EntryOutside:
        return "entry " + a_ + " resolves outside the plugin directory";
    case Kind::Spawn:
        return "spawn " + a_ + ": " + b_;
    case Kind::Io:
        return "plugin io: " + a_;
    case Kind::Timeout:
        return a_ + " timed out after " + std::to_string(millis_) + " ms; plugin killed";
    case Kind::Exited:
        return "plugin exited before answering " + a_ + "; stderr: " + b_;
    case Kind::Poisoned:
        return "plugin is no longer usable after an earlier failure";
    case Kind::BadResponse:
        return "bad response line: " + a_;
    case Kind::IdMismatch:
        return "response id " + quarn_json::to_string(response_id_) +
               " does not match request id " + zip_guard::quoted(a_) + "; plugin killed";
    case Kind::HelloMismatch:
        return "hello mismatch: " + a_;
    case Kind::Plugin:
        return a_ + " (" + code_.name() + ")";
    case Kind::ReportOutside:
        return "report path " + a_ + " is not under outDir";
    }
    return a_;
}

} // namespace quarn_plugins::stdio::error
