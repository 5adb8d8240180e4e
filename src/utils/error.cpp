/*
 * Implements the chaining of Error: wrapping copies the cause behind a shared pointer, and Code
 * and Root walk the chain of causes.
 */
#include "utils/error.hpp"

#include <cerrno>
#include <cstring>

namespace agent::utils {

Error::Error(const std::string& context, const Error& cause)
    : text_(context + ": " + cause.Text()), failed_(true), cause_(std::make_shared<const Error>(cause)) {}

Error Error::FromErrno(const std::string& context, int err) {
  return Error(context + ": " + std::strerror(err), err);
}

int Error::Code() const {
  // The outermost nonzero code wins, so a wrapped errno error still reports its code.
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->code_ != 0) return e->code_;
  return 0;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace agent::utils
