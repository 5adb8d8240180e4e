// The agent's log lines, kept in memory while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "log/log.hpp"

namespace agent::testing {

class CapturedLog : public log::Writer {
 public:
  CapturedLog() { log::SetWriters({std::shared_ptr<log::Writer>(this, [](auto*) {})}); }
  ~CapturedLog() override { log::SetWriters({}); }
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return true;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // How many lines hold `part`.
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace agent::testing
