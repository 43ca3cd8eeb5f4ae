// The web context and its URI schemes: the "wevo" scheme serving the asset table with its
// content security policy, and the application's custom schemes, answered from any thread, in
// their scheme form and, through the loopback proxy, in their "http://<scheme>.localhost" form.
#include "gtk_app.hpp"

#include "quarn_log/log.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>

namespace vexlo_shell::gtk {
namespace {

std::string content_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".wasm")) return "application/wasm";
    return "application/octet-stream";
}

void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse r) {
    GBytesRef bytes;
    GObj<GInputStream> stream;
    gint64 length = 0;
    if (r.body_fd >= 0) {
        // Streamed: the web view reads the body as it arrives.
        stream.reset(g_unix_input_stream_new(r.body_fd, TRUE));
        length = r.body_length;
    } else {
        bytes.reset(g_bytes_new(r.body.data(), r.body.size()));
        stream.reset(g_memory_input_stream_new_from_bytes(bytes.get()));
        length = static_cast<gint64>(r.body.size());
    }
    GObj<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), r.status, nullptr);
    if (!r.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers)
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void GtkApp::ensure_web_context(const std::optional<std::filesystem::path>& data_dir) {
    if (web_context_) return;
    GObj<WebKitWebsiteDataManager> data;
    if (data_dir) {
        const auto base = data_dir->string();
        const auto cache = (*data_dir / "cache").string();
        data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr));
    } else {
        data.reset(webkit_website_data_manager_new_ephemeral());
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data.get());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    auto register_scheme = [&](const std::string& scheme, WebKitURISchemeRequestCallback cb,
                               gpointer self) {
        webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), cb, self, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    };
    register_scheme(std::string(context::kAppScheme), &GtkApp::on_app_scheme, this);
    for (auto& [name, handler] : builder_.schemes) {
        scheme_handlers_[name] = handler;
        register_scheme(name, &GtkApp::on_custom_scheme, this);
    }
    if (!builder_.schemes.empty()) start_scheme_proxy(data.get());
}

// WebKitGTK's media player refuses every address that is not http(s), blob or data, whatever the
// scheme handler answers; so the page's media elements load the loopback form, which the web
// view sends through this proxy to the same handlers. Everything else, the Core's loopback
// address included, goes direct.
void GtkApp::start_scheme_proxy(WebKitWebsiteDataManager* data) {
    std::vector<std::string> names;
    for (const auto& [name, handler] : builder_.schemes)
        names.push_back(name);
    auto dispatch = [this](const std::string& scheme, SchemeRequest req, Responder respond) {
        auto answer = [this, scheme, req = std::move(req), respond = std::move(respond)] {
            auto it = scheme_handlers_.find(scheme);
            if (it == scheme_handlers_.end())
                return respond(SchemeResponse{404, "text/plain", {}, "not found"});
            it->second(*this, req, respond);
        };
        const auto& any_thread = builder_.any_thread_schemes;
        if (std::ranges::find(any_thread, scheme) != any_thread.end()) return answer();
        invoke_on_main(std::move(answer));
    };
    auto proxy = scheme_proxy::SchemeProxy::start(std::move(names), std::move(dispatch));
    if (!proxy) {
        quarn_log::emit_or_console(quarn_log::Level::Error, "vexlo_shell::media",
                                   "no loopback proxy for the media schemes: {error}",
                                   {{"error", quarn_json::Value(proxy.error().message())}});
        return;
    }
    scheme_proxy_ = std::move(*proxy);
    const std::string uri = "http://127.0.0.1:" + std::to_string(scheme_proxy_->port());
    const char* direct[] = {"127.0.0.0/8", "::1", nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, direct);
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           settings);
    webkit_network_proxy_settings_free(settings);
}

// Answers the proxy's challenge, and only the proxy's; a refused answer is not tried again.
gboolean GtkApp::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                 gpointer self_ptr) {
    const auto* proxy = static_cast<GtkApp*>(self_ptr)->scheme_proxy_.get();
    if (!proxy || !webkit_authentication_request_is_for_proxy(request) ||
        webkit_authentication_request_get_port(request) != proxy->port() ||
        std::string_view(webkit_authentication_request_get_host(request)) != "127.0.0.1")
        return FALSE;
    if (webkit_authentication_request_is_retry(request)) {
        webkit_authentication_request_cancel(request);
        return TRUE;
    }
    Owned<WebKitCredential, webkit_credential_free> credential(webkit_credential_new(
        proxy->user().c_str(), proxy->password().c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE));
    webkit_authentication_request_authenticate(request, credential.get());
    return TRUE;
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string key = context::resolve_key(self->context(), path ? path : "/");
    auto bytes = context::asset_bytes(self->context(), key);
    SchemeResponse r;
    if (!bytes) {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "not found";
    } else {
        r.content_type = content_type_for(key);
        r.body = std::move(*bytes);
        if (key.ends_with(".html"))
            r.headers.emplace_back("Content-Security-Policy",
                                   context::csp_for(self->context(), key));
    }
    finish_scheme(request, std::move(r));
}

void GtkApp::on_custom_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    auto it = self->scheme_handlers_.find(scheme);
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    req.method = webkit_uri_scheme_request_get_http_method(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    req.path = path ? path : "/";
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, h);
        const char *name = nullptr, *val = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &val))
            req.headers.emplace_back(name, val);
    }
    if (auto* w = self->find(webkit_uri_scheme_request_get_web_view(request)))
        req.window = w->label;
    // The reference is dropped by hand on the main thread: the responder is copyable and may be
    // destroyed on any thread, so it cannot own it.
    g_object_ref(request);
    auto done = std::make_shared<std::atomic<bool>>(false);
    Responder respond = [request, done](SchemeResponse r) {
        if (done->exchange(true)) return;
        invoke_on_main([request, r = std::move(r)]() mutable {
            finish_scheme(request, std::move(r));
            g_object_unref(request);
        });
    };
    if (it == self->scheme_handlers_.end()) {
        respond(SchemeResponse{404, "text/plain", {}, "not found"});
        return;
    }
    it->second(*self, std::move(req), std::move(respond));
}

} // namespace vexlo_shell::gtk
