#pragma once
// Real ZIP archives written with libzip for the extraction tests.
#include <zip.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plugin_test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<unsigned> mode; // Unix mode incl. file type bits; none: no Unix attributes
};

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.name.ends_with('/')) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
        if (e.mode) {
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(*e.mode) << 16);
        } else {
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS,
                                             0);
        }
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

} // namespace plugin_test
