#include "quarn_plugins/error.hpp"

namespace quarn_plugins::error {

PluginError PluginError::io(std::error_code error) {
    PluginError e(Kind::Io, {});
    e.io_ = error;
    return e;
}

std::string PluginError::display() const {
    switch (kind_) {
    case Kind::InvalidSegment:
        return "invalid plugin " + a_;
    case Kind::DownloadCancelled:
        return "download cancelled for " + a_;
    case Kind::InstallCancelled:
        return "install cancelled";
    case Kind::UnsafeAssetPath:
        return "unsafe asset path: " + a_;
    case Kind::AllSourcesFailed:
        return "all sources failed for " + a_ + ": " + b_;
    case Kind::NoRollbackTarget:
        return "no other version to roll back to for " + a_;
    case Kind::ManifestUnreadable:
        return "installed manifest is missing or unreadable for " + a_ + "@" + b_;
    case Kind::Io:
        return io_.message();
    case Kind::HostIncompatible:
    case Kind::UnsafeZipEntry:
    case Kind::Zip:
    case Kind::Json:
    case Kind::Host:
        return a_;
    }
    return a_;
}

} // namespace quarn_plugins::error
