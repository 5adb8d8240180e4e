// Standard base64 (with padding) of bytes.
#pragma once

#include <string>
#include <string_view>

namespace agent::utils {

std::string Base64(std::string_view bytes);

}  // namespace agent::utils
