#pragma once
// The image of a track record: its members as bytes, exactly (numbers by their bits, free-form
// values with their kinds and their members in order), so two records have the same image
// exactly when they are identical (record_identity.hpp). The store keeps each saved track as its
// image instead of a second copy of the record: one block of memory per track instead of
// dozens, and made with fewer instructions than a copy. The image is written, read and compared
// by walks over the record's field list, and the build fails when a record has a member its list
// does not name, so no member can be missed. Not installed.
#include "quarn_library/track_record.hpp"

#include <string>
#include <string_view>

namespace quarn_library::store::internal {

std::string image_of(const TrackRecord& t);
// Whether `image` is the image of `t`.
bool has_image(const TrackRecord& t, std::string_view image);
// The record of an image that image_of made.
TrackRecord from_image(std::string_view image);
// The id of the record of an image, read without the rest.
std::string_view image_id(std::string_view image);

} // namespace quarn_library::store::internal
