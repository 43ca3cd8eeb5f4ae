#pragma once
// Release signature documents: a self-update installer is accepted only when a document signed
// with the maker's release key names exactly that release version, that installer file and that
// installer's SHA-512. Two release flavours differ in file names and signed prefix.
#include "quarn_trust/fetch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_trust::release_signature {

enum class ReleaseFlavor : std::uint8_t { Shell, Wevo };

// Shell: "Quarn-Setup-<V>.exe"; Wevo: "Quarn_<V>_x64-setup.exe".
std::string installer_file_name(ReleaseFlavor flavor, std::string_view version);
// "<base>/<installer>.sig" (Shell) or "<base>/<installer>.release.json" (Wevo).
std::string document_url(ReleaseFlavor flavor, std::string_view base, std::string_view version);
// "quarn-shell-release/1" or "quarn-wevo-release/1".
std::string_view signed_prefix(ReleaseFlavor flavor);

struct ReleaseSignature {
    std::string version;
    std::string file;
    std::string sha512; // standard base64
    std::string sig;    // standard base64
    bool operator==(const ReleaseSignature&) const = default;
};

// The prefix, version, file and sha512, each followed by a line feed, as UTF-8.
std::string signed_message(ReleaseFlavor flavor, const ReleaseSignature& signature);

// SHA-512 of the bytes in standard base64 with padding (88 characters).
std::string sha512_base64_bytes(std::string_view bytes);

// A JSON object with "v" a number equal to 1, and "version", "file", "sha512", "sig" non-empty
// strings, the last two strict base64; anything else gives none. Other members are ignored.
std::optional<ReleaseSignature> parse_release_signature(std::string_view text);

// The document next to the installer, fetched with "cache-control: no-cache". None when the
// server answers 404 (there is no document); "release signature is malformed" when it does not
// parse; any other failure as the fetch error's js_string form.
boost::asio::awaitable<std::expected<std::optional<ReleaseSignature>, std::string>>
fetch_release_document(fetch::Fetcher& fetcher, ReleaseFlavor flavor, std::string base,
                       std::string version);

// Checks, stopping at the first failure: version, file name, digest, key present (Wevo needs the
// caller's), key parses, signature verifies. Error texts are the user-facing sentences.
std::expected<void, std::string>
verify_release_signature_for(ReleaseFlavor flavor, const ReleaseSignature& signature,
                             std::string_view expected_version, std::string_view sha512_base64,
                             std::optional<std::string_view> key_pem);

// Whether "404" occurs in the text with no ASCII letter, digit or "_" right before or after it.
// Kept for callers that only have a text; fetch_release_document decides from the status code.
bool mentions_404(std::string_view text);

namespace wevo {

// verify_release_signature_for with the Wevo flavour, the document's own version and the
// SHA-512 of the downloaded bytes.
std::expected<void, std::string> verify_wevo_download(const ReleaseSignature& signature,
                                                      std::string_view installer_bytes,
                                                      std::optional<std::string_view> key_pem);

// The last path segment: the address cut at the first "?" or "#", then the text after the last
// "/" (the whole rest when there is none).
std::string url_file_name(std::string_view url);

} // namespace wevo

} // namespace quarn_trust::release_signature
