#include "quarn_contract/digest.hpp"

#include "quarn_json/ascii.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quarn_contract::digest {

namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup each time.
const EVP_MD* md_of(Algorithm a) {
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    switch (a) {
    case Algorithm::Sha256:
        return sha256;
    case Algorithm::Sha512:
        return sha512;
    case Algorithm::Md5: {
        static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md5;
    }
    }
    return nullptr;
}

} // namespace

struct Hasher::State {
    struct Free {
        void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

// EVP only fails when it cannot allocate (or the default provider is missing, which leaves the
// process without any digest at all); both are reported like any other allocation failure.
Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
    state_->ctx.reset(EVP_MD_CTX_new());
    const EVP_MD* md = md_of(algorithm);
    if (!md || !state_->ctx || EVP_DigestInit_ex2(state_->ctx.get(), md, nullptr) != 1)
        throw std::bad_alloc();
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, std::size_t size) {
    if (size && EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) throw std::bad_alloc();
}

std::string Hasher::finish_bytes() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), out, &len) != 1) throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hasher::finish_hex() {
    const std::string bytes = finish_bytes();
    return to_hex(bytes.data(), bytes.size());
}

Sha256 Hasher::finish_sha256() {
    const std::string bytes = finish_bytes();
    Sha256 out{};
    std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), out.size()));
    return out;
}

Sha256 sha256(std::string_view bytes) {
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    const EVP_MD* md = md_of(Algorithm::Sha256);
    Sha256 out{};
    unsigned int size = 0;
    if (md == nullptr || context.ctx == nullptr ||
        EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, out.data(), &size) != 1 || size != out.size())
        throw std::bad_alloc();
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    const Sha256 da = sha256(a);
    const Sha256 db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && quarn_json::ascii::is_lower_hex(text);
}

std::string to_hex(const void* data, std::size_t size) {
    return quarn_json::ascii::to_hex(data, size);
}

std::string sha256_hex(std::string_view bytes) {
    Hasher h;
    h.update(bytes);
    return h.finish_hex();
}

std::string sha256_hex(std::span<const std::byte> bytes) {
    Hasher h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
}

std::string sha512_hex(std::string_view bytes) {
    Hasher h(Algorithm::Sha512);
    h.update(bytes);
    return h.finish_hex();
}

std::string sha512_hex(std::span<const std::byte> bytes) {
    Hasher h(Algorithm::Sha512);
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
}

} // namespace quarn_contract::digest
