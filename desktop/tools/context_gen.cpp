// Generates the desktop program's application context at build time: identity and policy from
// the shell configuration, the renderer's build output as a Brotli-compressed asset table with
// the SHA-256 hashes of its scripts, the window icon decoded to RGBA, and the capability files
// resolved into the grant table. The output is written only when it changed.
//
//   context_gen --config wevo.conf.json --commands commands.json --capabilities DIR
//               --dist renderer/dist --fallback standin --out generated_context.cpp
#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quarn_json::Value;

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "context_gen: " << why << "\n";
    std::exit(1);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot read " + p.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Value read_json(const fs::path& p) {
    auto v = quarn_json::parse(slurp(p));
    if (!v) fail(p.string() + ": " + v.error().message);
    return *v;
}

std::string str(const Value& v, const char* key) {
    auto* m = v.as_object().if_contains(key);
    if (!m || !m->is_string()) fail(std::string("missing text member ") + key);
    return std::string(m->as_string());
}

std::string literal(std::string_view s) {
    std::string out;
    quarn_json::append_string(out, s); // a JSON string is a valid C++ narrow literal here
    return out;
}

std::string script_hash(const std::string& bytes) {
    const auto digest = quarn_contract::digest::sha256(bytes);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::vector<std::uint8_t> brotli(const std::string& bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &n, out.data()))
        fail("brotli compression failed");
    out.resize(n);
    return out;
}

struct Rgba {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> pixels;
};

Rgba decode_png(const fs::path& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const std::string data = slurp(p);
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        fail("not a PNG: " + p.string());
    image.format = PNG_FORMAT_RGBA;
    Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        fail("bad PNG: " + p.string());
    return out;
}

std::string bytes_literal(const std::vector<std::uint8_t>& b) {
    std::string out;
    out.reserve(b.size() * 5);
    for (std::size_t i = 0; i < b.size(); ++i) {
        out += std::to_string(b[i]);
        out += (i % 32 == 31) ? ",\n" : ",";
    }
    return out;
}

// The shell's own permissions that a capability may name, and the command each grants.
const std::map<std::string, std::string> kShellPermissions = {
    {"core:event:allow-listen", "plugin:event|listen"},
    {"core:event:allow-unlisten", "plugin:event|unlisten"},
    {"core:window:allow-start-dragging", "plugin:window|start_dragging"},
    {"core:window:allow-internal-toggle-maximize", "plugin:window|internal_toggle_maximize"},
};

struct Entry {
    std::string remote;
    std::vector<std::string> windows;
};

// Own command permissions: allow-/deny- for each command, "_" written as "-".
std::map<std::string, std::string> own_permissions(const Value& commands) {
    std::map<std::string, std::string> own; // allow permission -> command
    for (const auto& c : commands.as_array()) {
        std::string name(c.as_string());
        std::string dashed = name;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        own["allow-" + dashed] = name;
    }
    return own;
}

struct Grants {
    std::map<std::string, std::vector<Entry>> grants;
    std::vector<std::string> order;
};

// Grants: capability order, then each permission's command.
Grants read_grants(const Value& security, const fs::path& capabilities,
                   const std::map<std::string, std::string>& own) {
    Grants out;
    auto& grants = out.grants;
    auto& order = out.order;
    for (const auto& id : security.as_object().at("capabilities").as_array()) {
        const Value cap = read_json(capabilities / (std::string(id.as_string()) + ".json"));
        std::vector<std::string> windows;
        for (const auto& w : cap.as_object().at("windows").as_array())
            windows.emplace_back(w.as_string());
        std::vector<Entry> entries;
        if (auto* remote = cap.as_object().if_contains("remote"))
            for (const auto& u : remote->as_object().at("urls").as_array())
                entries.push_back({std::string(u.as_string()), windows});
        entries.push_back({"", windows}); // the program's own pages
        for (const auto& p : cap.as_object().at("permissions").as_array()) {
            const std::string perm(p.as_string());
            std::string command;
            if (auto it = own.find(perm); it != own.end())
                command = it->second;
            else if (auto sh = kShellPermissions.find(perm); sh != kShellPermissions.end())
                command = sh->second;
            else
                fail("capability " + std::string(id.as_string()) + " names unknown permission " +
                     perm);
            if (!grants.contains(command)) order.push_back(command);
            auto& list = grants[command];
            list.insert(list.end(), entries.begin(), entries.end());
        }
    }
    return out;
}

// The asset table of the files under `dist` (compressed) and the hashes of their scripts.
void write_asset_table(std::ostream& o, const fs::path& dist) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> hashes;
    std::vector<std::tuple<std::string, std::string, std::size_t>> assets;
    std::size_t index = 0;
    for (const auto& f : files) {
        const std::string bytes = slurp(f);
        const std::string key = "/" + fs::relative(f, dist).generic_string();
        if (f.extension() == ".js") hashes.push_back(script_hash(bytes));
        const auto z = brotli(bytes);
        const std::string name = "kAsset" + std::to_string(index++);
        o << "const std::uint8_t " << name << "[] = {\n" << bytes_literal(z) << "};\n";
        assets.emplace_back(key, name, bytes.size());
    }
    o << "\nconst std::array<Asset, " << assets.size() << "> kAssets{{\n";
    for (const auto& [key, name, size] : assets)
        o << "    {" << literal(key) << "sv, " << name << ", " << size << "},\n";
    o << "}};\n";
    o << "const std::array<std::string_view, " << hashes.size() << "> kScriptHashes{{";
    for (const auto& h : hashes)
        o << literal(h) << "sv, ";
    o << "}};\nconst std::array<PageHashes, 1> kPageHashes{{{\"/index.html\"sv, {}}}};\n";
}

// The grant table: each command's entries with their windows, in capability order.
void write_grants(std::ostream& o, const Grants& table) {
    const auto& grants = table.grants;
    const auto& order = table.order;
    std::size_t g = 0;
    for (const auto& command : order) {
        const auto& entries = grants.at(command);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            o << "const std::array<std::string_view, " << entries[e].windows.size() << "> kW" << g
              << "_" << e << "{{";
            for (const auto& w : entries[e].windows)
                o << literal(w) << "sv, ";
            o << "}};\n";
        }
        o << "const std::array<GrantEntry, " << entries.size() << "> kG" << g << "{{";
        for (std::size_t e = 0; e < entries.size(); ++e)
            o << "{" << literal(entries[e].remote) << "sv, kW" << g << "_" << e << ", {}}, ";
        o << "}};\n";
        ++g;
    }
    o << "const std::array<CommandGrants, " << order.size() << "> kGrants{{\n";
    for (std::size_t i = 0; i < order.size(); ++i)
        o << "    {" << literal(order[i]) << "sv, kG" << i << "},\n";
    o << "}};\n";
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    for (const char* k :
         {"--config", "--commands", "--capabilities", "--dist", "--fallback", "--out"})
        if (!opt.contains(k)) fail(std::string("missing ") + k);
    const fs::path config_path = opt["--config"];
    const Value config = read_json(config_path);
    const Value& app = config.as_object().at("app");
    const Value& security = app.as_object().at("security");

    const auto own = own_permissions(read_json(opt["--commands"]));
    const Grants grants = read_grants(security, fs::path(opt["--capabilities"]), own);

    // Assets: the renderer's build output when present, else the stand-in page.
    fs::path dist = opt["--dist"];
    if (!fs::exists(dist / "index.html")) dist = opt["--fallback"];

    std::ostringstream o;
    o << "// Generated by context_gen from " << dist.filename().string() << "; do not edit.\n"
      << "#include \"quarn_desktop_lib/generated_context.hpp\"\n\n#include <array>\n#include "
         "<cstdint>\n\n"
      << "namespace quarn_desktop_lib::generated {\nnamespace {\nusing namespace "
         "vexlo_shell::context;\n"
      << "using namespace std::string_view_literals;\n\n";
    write_asset_table(o, dist);

    const Rgba icon =
        decode_png(config_path.parent_path() / str(config.as_object().at("bundle"), "windowIcon"));
    o << "const std::uint8_t kIcon[] = {\n" << bytes_literal(icon.pixels) << "};\n";

    write_grants(o, grants);
    o << "\n} // namespace\n\nconst Context& context() {\n    static const Context c{\n"
      << "        " << literal(str(config, "productName")) << "sv,\n"
      << "        " << literal(str(config, "version")) << "sv,\n"
      << "        " << literal(str(config, "identifier")) << "sv,\n"
      << "        " << literal(str(security, "csp")) << "sv,\n"
      << "        kAssets, kScriptHashes, kPageHashes,\n"
      << "        Icon{" << icon.w << ", " << icon.h << ", kIcon},\n"
      << "        kGrants, {}, true};\n    return c;\n}\n\n"
      << "bool renderer_embedded() { return "
      << (dist == fs::path(opt["--dist"]) ? "true" : "false") << "; }\n\n"
      << "} // namespace quarn_desktop_lib::generated\n";

    const std::string text = o.str();
    const fs::path out = opt["--out"];
    if (fs::exists(out) && slurp(out) == text) return 0;
    fs::create_directories(out.parent_path());
    std::ofstream(out.string() + ".tmp", std::ios::binary) << text;
    fs::rename(out.string() + ".tmp", out);
    return 0;
}
