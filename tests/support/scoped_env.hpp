// Sets an environment variable for a test and puts the earlier value back when it ends.
#pragma once

#include <optional>
#include <string>

#include "utils/env.hpp"

namespace agent::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), saved_(utils::LookupEnv(name_)) {
    utils::Setenv(name_, value);
  }
  ~ScopedEnv() {
    if (saved_)
      utils::Setenv(name_, *saved_);
    else
      utils::Unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace agent::testing
