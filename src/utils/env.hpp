// Every read and write of the process environment goes through here, under one lock,
// because the resolver variable changes while other threads resolve names.
#pragma once

#include <optional>
#include <string>

namespace agent::utils {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> LookupEnv(const std::string& name);
// The value, or the empty text when unset.
std::string Getenv(const std::string& name);
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);

}  // namespace agent::utils
