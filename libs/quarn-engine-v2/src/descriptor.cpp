#include "quarn_engine_v2/descriptor.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>

namespace quarn_engine_v2::descriptor {

Result<SignedDescriptorV2> parse_signed_descriptor(std::span<const std::byte> bytes) {
    if (bytes.size() > kDescriptorMaxBytes)
        return std::unexpected(DescriptorError("signed engine descriptor exceeds the size cap"));
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string text = quarn_storage::utf8::lossy(raw);
    // The file is read as JavaScript reads JSON: a repeated key keeps its later value.
    auto value = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins});
    if (!value)
        return std::unexpected(DescriptorError("signed engine descriptor is not valid JSON"));
    auto checked = quarn_engine_api::v2::parse_engine_descriptor_v2(*value);
    if (!checked) {
        const auto& list = checked.error();
        return std::unexpected(
            DescriptorError("signed engine descriptor rejected: " +
                            (list.empty() ? std::string("undefined") : list.front())));
    }
    return SignedDescriptorV2{std::move(*checked), quarn_storage::hash::sha256_hex(raw)};
}

Result<std::shared_ptr<const SignedDescriptorV2>>
SignedDescriptorCache::read(std::string_view plugin_id, std::string_view version,
                            const quarn_sdk::manifest::PluginManifest& manifest,
                            const std::filesystem::path& version_dir) {
    std::string key = std::string(plugin_id) + "@" + std::string(version);
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
    if (!manifest.engine || manifest.engine->descriptor_asset.empty())
        return std::unexpected(
            DescriptorError(std::string(plugin_id) + " has no v2 engine descriptor asset"));
    namespace confine = quarn_storage::confine;
    auto root = confine::open_root(version_dir);
    if (!root) return std::unexpected(DescriptorError(root.error().display()));
    auto fd = confine::open_beneath(root->get(), manifest.engine->descriptor_asset,
                                    O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(DescriptorError(fd.error().display()));
    auto bytes = quarn_storage::read_document_fd(fd->get(), kDescriptorMaxBytes);
    if (!bytes) return std::unexpected(DescriptorError(bytes.error().message()));
    auto parsed = parse_signed_descriptor(std::as_bytes(std::span(*bytes)));
    if (!parsed) return std::unexpected(parsed.error());
    auto entry = std::make_shared<const SignedDescriptorV2>(std::move(*parsed));
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(key), entry);
    return entry;
}

std::size_t SignedDescriptorCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace quarn_engine_v2::descriptor
