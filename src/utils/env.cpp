/*
 * Wraps getenv, setenv and unsetenv with one shared mutex: reads hold it shared and may overlap,
 * while writes hold it alone.
 */
#include "utils/env.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace agent::utils {

namespace {
std::shared_mutex envMu;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  std::shared_lock lock(envMu);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // The value is copied while the lock is held, because a later setenv may invalidate the pointer
  // that getenv returned.
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

void Setenv(const std::string& name, const std::string& value) {
  std::unique_lock lock(envMu);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unsetenv(const std::string& name) {
  std::unique_lock lock(envMu);
  ::unsetenv(name.c_str());
}

}  // namespace agent::utils
