#include "quarn_trust/release_signature.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_trust/b64.hpp"
#include "quarn_trust/keys.hpp"

namespace quarn_trust::release_signature {
namespace {

bool is_word_byte(char c) {
    return quarn_json::ascii::is_alnum(c) || c == '_';
}

std::optional<std::string> text_member(const quarn_json::Object& o, std::string_view name) {
    const quarn_json::Value* v = o.if_contains(name);
    if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
    return std::string(v->get_string());
}

} // namespace

std::string installer_file_name(ReleaseFlavor flavor, std::string_view version) {
    if (flavor == ReleaseFlavor::Shell) return "Quarn-Setup-" + std::string(version) + ".exe";
    return "Quarn_" + std::string(version) + "_x64-setup.exe";
}

std::string document_url(ReleaseFlavor flavor, std::string_view base, std::string_view version) {
    return std::string(base) + "/" + installer_file_name(flavor, version) + "." +
           (flavor == ReleaseFlavor::Shell ? "sig" : "release.json");
}

std::string_view signed_prefix(ReleaseFlavor flavor) {
    return flavor == ReleaseFlavor::Shell ? "quarn-shell-release/1" : "quarn-wevo-release/1";
}

std::string signed_message(ReleaseFlavor flavor, const ReleaseSignature& s) {
    std::string m(signed_prefix(flavor));
    m += '\n';
    m += s.version;
    m += '\n';
    m += s.file;
    m += '\n';
    m += s.sha512;
    m += '\n';
    return m;
}

std::string sha512_base64_bytes(std::string_view bytes) {
    quarn_storage::hash::Hasher h(quarn_storage::hash::Algorithm::Sha512);
    h.update(bytes);
    return b64::encode_standard(h.finish_bytes());
}

std::optional<ReleaseSignature> parse_release_signature(std::string_view text) {
    quarn_json::ParseOptions options;
    options.duplicates = quarn_json::DuplicateKeys::LastWins;
    auto value = quarn_json::parse(text, options);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& o = value->get_object();
    const quarn_json::Value* v = o.if_contains("v");
    const auto number = v ? quarn_json::number_as_double(*v) : std::nullopt;
    if (!number || *number != 1.0) return std::nullopt;
    auto version = text_member(o, "version");
    auto file = text_member(o, "file");
    auto sha512 = text_member(o, "sha512");
    auto sig = text_member(o, "sig");
    if (!version || !file || !sha512 || !sig) return std::nullopt;
    if (!b64::is_strict_base64(*sha512) || !b64::is_strict_base64(*sig)) return std::nullopt;
    return ReleaseSignature{std::move(*version), std::move(*file), std::move(*sha512),
                            std::move(*sig)};
}

boost::asio::awaitable<std::expected<std::optional<ReleaseSignature>, std::string>>
fetch_release_document(fetch::Fetcher& fetcher, ReleaseFlavor flavor, std::string base,
                       std::string version) {
    fetch::Headers headers{{"cache-control", "no-cache"}};
    auto request = fetcher.fetch_text(document_url(flavor, base, version), std::move(headers),
                                      fetch::Kind::ReleaseDocument);
    auto text = co_await std::move(request);
    if (!text) {
        // Only the server's own answer says that the document does not exist; a 404 somewhere
        // in an error message (an address, a proxy's text) does not.
        if (text.error().status_code() == std::optional<std::uint16_t>(404))
            co_return std::optional<ReleaseSignature>{};
        co_return std::unexpected(text.error().js_string());
    }
    auto parsed = parse_release_signature(*text);
    if (!parsed) co_return std::unexpected(std::string("release signature is malformed"));
    co_return std::optional<ReleaseSignature>(std::move(*parsed));
}

std::expected<void, std::string>
verify_release_signature_for(ReleaseFlavor flavor, const ReleaseSignature& s,
                             std::string_view expected_version, std::string_view sha512_base64,
                             std::optional<std::string_view> key_pem) {
    if (s.version != expected_version)
        return std::unexpected("release signature is for " + s.version + ", not " +
                               std::string(expected_version));
    if (s.file != installer_file_name(flavor, s.version))
        return std::unexpected("release signature names " + s.file + ", not the installer");
    if (s.sha512 != sha512_base64)
        return std::unexpected(std::string("installer bytes do not match the signed sha512"));
    if (flavor == ReleaseFlavor::Wevo && !key_pem)
        return std::unexpected(std::string("no Wevo release key is configured"));
    const std::string_view pem = key_pem ? *key_pem : keys::builtin_release_key_pem();
    auto key = keys::parse_ed25519_public_key_pem(pem);
    if (!key) {
        if (key.error().kind == keys::KeyError::Kind::NotEd25519)
            return std::unexpected(std::string("release public key is not Ed25519"));
        return std::unexpected("release signature check failed: " + key.error().display());
    }
    if (!keys::verify_ed25519(*key, signed_message(flavor, s), b64::decode_lenient(s.sig)))
        return std::unexpected(std::string("release signature does not verify"));
    return {};
}

bool mentions_404(std::string_view text) {
    std::size_t at = text.find("404");
    while (at != std::string_view::npos) {
        const bool before_ok = at == 0 || !is_word_byte(text[at - 1]);
        const bool after_ok = at + 3 >= text.size() || !is_word_byte(text[at + 3]);
        if (before_ok && after_ok) return true;
        at = text.find("404", at + 1);
    }
    return false;
}

namespace wevo {

std::expected<void, std::string> verify_wevo_download(const ReleaseSignature& signature,
                                                      std::string_view installer_bytes,
                                                      std::optional<std::string_view> key_pem) {
    return verify_release_signature_for(ReleaseFlavor::Wevo, signature, signature.version,
                                        sha512_base64_bytes(installer_bytes), key_pem);
}

std::string url_file_name(std::string_view url) {
    const std::size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    const std::size_t slash = url.rfind('/');
    if (slash == std::string_view::npos) return std::string(url);
    return std::string(url.substr(slash + 1));
}

} // namespace wevo

} // namespace quarn_trust::release_signature
