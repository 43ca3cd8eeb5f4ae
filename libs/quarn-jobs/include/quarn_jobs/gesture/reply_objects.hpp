#pragma once
// The broker's reply objects, as the shell and the renderer read them: {"ok":true,"data":...},
// {"ok":false,"error":...} and {"ok":false,"error":...,"code":...}, keys in exactly that order.
#include "quarn_contract/gesture.hpp"

#include "quarn_json/value.hpp"

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_jobs::gesture {

using quarn_contract::gesture::Kind;

quarn_json::Value ok(quarn_json::Value data);
quarn_json::Value failed(std::string_view text);
quarn_json::Value coded(std::string_view text, std::string_view code);

// `failed` with a step's error text exactly as the error displays it: a `display()` member, an
// error code's message, an exception's `what()`, or plain text.
template <class E> quarn_json::Value failed_from(const E& error) {
    if constexpr (requires { error.display(); })
        return failed(std::string_view(error.display()));
    else if constexpr (std::same_as<E, std::error_code>)
        return failed(error.message());
    else if constexpr (requires { error.what(); })
        return failed(std::string_view(error.what()));
    else
        return failed(std::string_view(error));
}

// The text of the refusal when the Core has no track library.
inline constexpr std::string_view kNoLibrary = "the library is not wired in this Core";

// {"ok":false,"error":kNoLibrary,"code":"not_ported"}
quarn_json::Value no_library();

// {"path":text}, what the shell is asked to reveal or drag out; bytes that are not UTF-8 become
// U+FFFD so the request is always valid JSON text.
quarn_json::Value path_spec(const std::filesystem::path& path);

} // namespace quarn_jobs::gesture
