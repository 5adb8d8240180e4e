// Errors are values: an empty Error is success; a wrapped error keeps its cause so
// callers can look at what went wrong underneath ("download: open x: no such file").
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace agent::utils {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code), failed_(true) {}
  // "context: cause text", with the cause kept for inspection.
  Error(const std::string& context, const Error& cause);

  // The error of the last failed system call, in the usual "op path: reason" form.
  static Error FromErrno(const std::string& context, int err = errno);

  explicit operator bool() const { return failed_; }
  bool Ok() const { return !failed_; }
  const std::string& Text() const { return text_; }
  // How the error appears in log lines: an absent error reads "<nil>".
  std::string LogText() const { return failed_ ? text_ : "<nil>"; }
  // errno (or another code) of this error or the first cause that has one.
  int Code() const;
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const;

 private:
  std::string text_;
  int code_ = 0;
  bool failed_ = false;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace agent::utils
