#pragma once
// A page probe's answer as the tests read it: the object the probe's script returned, or why
// there is none. The shell writes {"probe_error": message} when the web engine could not hand the
// script's result back, and a script that catches its own failure answers {"probe_threw": text};
// either must fail the case with that text, not later on a member the answer lacks. The engine's
// "Unsupported result type" comes when the page's process ended while the script ran (the shell's
// "page stopped" line then says so) or when the result cannot be copied out of the page (a
// function, a DOM node); a reload or navigation under the script gives "Completion handler for
// function call is no longer reachable".
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quarn_desktop_test {

inline std::expected<quarn_json::Value, std::string> probe_answer(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("the probe wrote no answer"));
    auto v = quarn_json::parse(text);
    if (!v || !v->is_object())
        return std::unexpected("the probe's answer is not an object: " + std::string(text));
    for (const char* failed : {"probe_error", "probe_threw"})
        if (const quarn_json::Value* why = v->as_object().if_contains(failed))
            return std::unexpected(
                std::string(failed) + ": " +
                (why->is_string() ? std::string(why->as_string()) : quarn_json::to_string(*why)) +
                // What else it said (a stack, the steps it had taken).
                (v->as_object().size() > 1 ? "; the whole answer: " + std::string(text) : ""));
    return std::move(*v);
}

} // namespace quarn_desktop_test
