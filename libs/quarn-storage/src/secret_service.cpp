// The Secret Service through libsecret's synchronous calls. Each call gets its own GCancellable,
// cancelled by a watchdog thread once the deadline passes: libsecret waits on D-Bus (and on
// unlock prompts) without a bound of its own that we control.
#include "quarn_storage/secrets/secret_service.hpp"

#include "quarn_json/utf8.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarn_storage::secrets {
namespace {

const SecretSchema* schema() {
    // DONT_MATCH_NAME: entries are found by their attributes alone, whoever stored them.
    static const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                                         SECRET_SCHEMA_DONT_MATCH_NAME,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

// Owns a GCancellable and cancels it when the deadline passes before the call returns.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), watchdog_([this, limit] { watch(limit); }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

private:
    void watch(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return done_; }))
            g_cancellable_cancel(cancellable_);
    }

    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watchdog_; // last: it starts with everything above in place
};

// Maps a libsecret failure; the message never holds the secret value.
SecretError failure(GError* error, const Deadline& deadline) {
    std::string message = deadline.expired() ? std::string(kDidNotFinish)
                                             : (error != nullptr && error->message != nullptr
                                                    ? std::string(error->message)
                                                    : std::string("unknown failure"));
    if (error != nullptr) g_error_free(error);
    return SecretError::CredentialStore{std::move(message)};
}

std::string label_for(const std::string& service, const std::string& name) {
    return service + ": " + name;
}

} // namespace

SecretServiceStore::SecretServiceStore(std::string service, std::chrono::milliseconds deadline)
    : service_(std::move(service)), deadline_(deadline) {}

SecretResult<std::optional<std::string>> SecretServiceStore::get(std::string_view name) const {
    if (!names::is_valid(name)) return std::unexpected(SecretError::InvalidName{});
    const std::string user(name);
    Deadline deadline(deadline_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service",
                                               service_.c_str(), "username", user.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    if (value == nullptr) return std::optional<std::string>{};
    std::string text(value);
    secret_password_free(value);
    const bool utf8 = quarn_json::utf8::is_valid(text);
    if (!utf8)
        return std::unexpected(SecretError::CredentialStore{"the stored secret is not UTF-8 text"});
    return std::optional<std::string>{std::move(text)};
}

SecretResult<void> SecretServiceStore::set(std::string_view name, std::string_view value) const {
    if (!names::is_valid(name)) return std::unexpected(SecretError::InvalidName{});
    const std::string user(name);
    const std::string secret(value);
    const std::string label = label_for(service_, user);
    Deadline deadline(deadline_);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), deadline.cancellable(),
        &error, "service", service_.c_str(), "username", user.c_str(), nullptr);
    if (!stored || error != nullptr) return std::unexpected(failure(error, deadline));
    return {};
}

SecretResult<void> SecretServiceStore::remove(std::string_view name) const {
    if (!names::is_valid(name)) return std::unexpected(SecretError::InvalidName{});
    const std::string user(name);
    Deadline deadline(deadline_);
    GError* error = nullptr;
    // False without an error means nothing was stored under the name: no failure.
    (void)secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                     service_.c_str(), "username", user.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure(error, deadline));
    return {};
}

} // namespace quarn_storage::secrets
