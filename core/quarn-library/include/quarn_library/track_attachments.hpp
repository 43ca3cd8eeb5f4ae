#pragma once
// Plug-in attachments of a track. For now only the error part of an attachment, which the
// attachment's reader takes for its optional "error" member.
#include "quarn_json/codec.hpp"

#include <string>

namespace quarn_library::track_attachments {

using quarn_json::field;

struct AttachmentError {
    std::string code;    // short code of the failure
    std::string message; // the failure in words

    static constexpr std::string_view json_name = "AttachmentError";
    static constexpr auto json_fields() {
        return std::tuple{field("code", &AttachmentError::code),
                          field("message", &AttachmentError::message)};
    }
};

} // namespace quarn_library::track_attachments
