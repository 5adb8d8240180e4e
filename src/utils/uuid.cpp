/*
 * Draws a random UUID with libuuid and returns its 36-character lower-case text.
 */
#include "utils/uuid.hpp"

#include <uuid/uuid.h>

namespace agent::utils {

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace agent::utils
