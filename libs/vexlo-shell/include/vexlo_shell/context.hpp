#pragma once
// The application context: the one constant value an application hands to the shell. It is
// generated at build time (identity, content security policy, the compressed asset table with
// its script hashes, the window icon, the permission grants) and compiled into the program.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlo_shell::context {

// The scheme and host under which the shell serves an application's own pages.
inline constexpr std::string_view kAppScheme = "wevo";
inline constexpr std::string_view kAppHost = "localhost";

struct Asset {
    std::string_view key;               // "/index.html", "/assets/index-….js"
    std::span<const std::uint8_t> data; // one Brotli stream
    std::size_t size;                   // decompressed bytes
};

struct PageHashes {
    std::string_view page; // asset key of an HTML page
    std::span<const std::string_view> hashes;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba; // row by row, 8 bits per channel
};

struct GrantEntry {
    // Empty: the application's own pages; otherwise a URL glob of remote pages.
    std::string_view remote;
    std::span<const std::string_view> windows;  // window-label globs
    std::span<const std::string_view> webviews; // web-view-label globs
};

struct CommandGrants {
    std::string_view command;
    std::span<const GrantEntry> entries;
};

struct Context {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view csp;
    std::span<const Asset> assets;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
    Icon icon;
    std::span<const CommandGrants> grants;
    std::span<const std::string_view> init_scripts; // shell scripts added to every web view
    bool has_app_manifest = true;
};

const Asset* find_asset(const Context& ctx, std::string_view key);

// The asset's bytes, decompressed; nullopt for an unknown key or a damaged stream.
std::optional<std::string> asset_bytes(const Context& ctx, std::string_view key);

// The policy with the global script hashes and the page's own appended to "script-src".
std::string csp_for(const Context& ctx, std::string_view page_key);

// The asset key a request path falls back to: the path itself, path + ".html",
// path + "/index.html", else "/index.html".
std::string resolve_key(const Context& ctx, std::string_view path);

} // namespace vexlo_shell::context
