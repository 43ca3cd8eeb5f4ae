#pragma once
// Every failure of a stdio tool plug-in, kept as distinct values (the tool service classifies
// them for its job records) with their display texts.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <string>
#include <system_error>

namespace quarn_plugins::stdio::error {

// The "code" of a plug-in's error answer.
class ErrorCode {
public:
    enum class Kind : std::uint8_t {
        BadRequest,
        BadArgs,
        UnsupportedProtocol,
        UnknownVerb,
        AnalysisFailed,
        WriteFailed,
        Other,
    };
    // Exact and case-sensitive; any other text (the empty one too) is Other holding it.
    static ErrorCode parse(std::string_view code);

    Kind kind() const noexcept { return kind_; }
    const std::string& other() const noexcept { return other_; }
    // "BadRequest", ..., or Other("<text>") with the text JSON-quoted.
    std::string name() const;
    bool operator==(const ErrorCode&) const = default;

private:
    Kind kind_ = Kind::Other;
    std::string other_;
};

class StdioError {
public:
    enum class Kind : std::uint8_t {
        EntryOutside,  // "entry <entry> resolves outside the plugin directory"
        Spawn,         // "spawn <path>: <error>"
        Io,            // "plugin io: <error>"
        Timeout,       // "<verb> timed out after <ms> ms; plugin killed"
        Exited,        // "plugin exited before answering <verb>; stderr: <tail>"
        Poisoned,      // "plugin is no longer usable after an earlier failure"
        BadResponse,   // "bad response line: <detail>"
        IdMismatch,    // "response id <json> does not match request id "<id>"; plugin killed"
        HelloMismatch, // "hello mismatch: <detail>"
        Plugin,        // "<message> (<code>)"
        ReportOutside, // "report path <path> is not under outDir"
    };

    static StdioError entry_outside(std::string entry);
    static StdioError spawn(std::string path, std::string error);
    static StdioError io(std::string error);
    static StdioError timeout(std::string verb, std::uint64_t millis);
    static StdioError exited(std::string verb, std::string tail);
    static StdioError poisoned();
    static StdioError bad_response(std::string detail);
    static StdioError id_mismatch(std::string request_id, quarn_json::Value response_id);
    static StdioError hello_mismatch(std::string detail);
    static StdioError plugin(std::string message, ErrorCode code);
    static StdioError report_outside(std::string path);

    Kind kind() const noexcept { return kind_; }
    // The Plugin error's code.
    const ErrorCode& code() const noexcept { return code_; }
    // The main payload: entry, path, verb, detail or message.
    const std::string& text() const noexcept { return a_; }
    std::uint64_t millis() const noexcept { return millis_; }
    std::string display() const;

private:
    StdioError(Kind kind, std::string a, std::string b = {})
        : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}

    Kind kind_ = Kind::Io;
    std::string a_;
    std::string b_;
    std::uint64_t millis_ = 0;
    quarn_json::Value response_id_;
    ErrorCode code_;
};

} // namespace quarn_plugins::stdio::error
