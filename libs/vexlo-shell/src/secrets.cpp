#include "vexlo_shell/secrets.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/secrets/secret_service.hpp"

#include <gio/gio.h>

namespace vexlo_shell::secrets {
namespace {

SecretError from_store(const quarn_storage::secrets::SecretError& e) {
    if (e.get_if<quarn_storage::secrets::SecretError::InvalidName>())
        return SecretError::InvalidName{};
    if (const auto* c = e.get_if<quarn_storage::secrets::SecretError::CredentialStore>())
        return SecretError::Store{c->message};
    return SecretError::Store{e.display()};
}

} // namespace

std::string SecretError::display() const {
    if (std::holds_alternative<InvalidName>(value_)) return "invalid secret name";
    return "keychain error: " + std::get<Store>(value_).message;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto lower_or_digit = [](char c) {
        return quarn_json::ascii::is_lower(c) || quarn_json::ascii::is_digit(c);
    };
    if (!lower_or_digit(name.front())) return false;
    for (char c : name.substr(1))
        if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

Keychain::Keychain(std::string service)
    : service_(service),
      store_(std::make_shared<quarn_storage::secrets::SecretServiceStore>(std::move(service))) {}

Keychain::Keychain(std::string service,
                   std::shared_ptr<const quarn_storage::secrets::SecretStore> store)
    : service_(std::move(service)), store_(std::move(store)) {}

std::expected<std::optional<std::string>, SecretError> Keychain::get(std::string_view name) const {
    if (!valid_name(name)) return std::unexpected(SecretError::InvalidName{});
    auto r = store_->get(name);
    if (!r) return std::unexpected(from_store(r.error()));
    return std::move(*r);
}

std::expected<void, SecretError> Keychain::set(std::string_view name,
                                               std::string_view value) const {
    if (!valid_name(name)) return std::unexpected(SecretError::InvalidName{});
    auto r = store_->set(name, value);
    if (!r) return std::unexpected(from_store(r.error()));
    return {};
}

std::expected<void, SecretError> Keychain::remove(std::string_view name) const {
    if (!valid_name(name)) return std::unexpected(SecretError::InvalidName{});
    auto r = store_->remove(name);
    if (!r) return std::unexpected(from_store(r.error()));
    return {};
}

bool secret_service_present(std::chrono::milliseconds deadline) {
    GError* error = nullptr;
    // A private connection: the shared one would outlive this call and tie up the bus thread.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const int timeout = static_cast<int>(deadline.count());
    auto ask = [&](const char* method, GVariant* args) -> GVariant* {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            args, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
        g_clear_error(&error);
        return r;
    };
    bool present = false;
    if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"))) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        present = owned;
        g_variant_unref(r);
    }
    if (!present) {
        if (GVariant* r = ask("ListActivatableNames", nullptr)) {
            GVariantIter* it = nullptr;
            g_variant_get(r, "(as)", &it);
            const gchar* name = nullptr;
            while (g_variant_iter_loop(it, "&s", &name))
                if (g_strcmp0(name, "org.freedesktop.secrets") == 0) present = true;
            g_variant_iter_free(it);
            g_variant_unref(r);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return present;
}

} // namespace vexlo_shell::secrets
