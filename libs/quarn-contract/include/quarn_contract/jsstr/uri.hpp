#pragma once
// Texts put into request paths and query values.
#include <string>
#include <string_view>

namespace quarn_contract::jsstr {

// encodeURIComponent of a UTF-8 text: ASCII letters, digits and - _ . ! ~ * ' ( ) pass, every
// other byte becomes %XX with upper-case hex (é gives %C3%A9).
std::string encode_uri_component(std::string_view s);

} // namespace quarn_contract::jsstr
