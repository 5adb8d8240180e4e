// The self-check's output: one line per check as it completes, "✓ what" or
// "✗ what: cause" followed by an indented hint, so a technician reads the broken link and
// what to do about it at once.
#pragma once

#include <cstdio>
#include <string>

namespace agent::check {

class CheckReport {
 public:
  explicit CheckReport(std::FILE* out = stdout) : out_(out) {}
  void Pass(const std::string& what);
  void Fail(const std::string& what, const std::string& cause, const std::string& hint);
  bool AllPassed() const { return failures_ == 0; }
  int Failures() const { return failures_; }

 private:
  std::FILE* out_;
  int failures_ = 0;
};

}  // namespace agent::check
