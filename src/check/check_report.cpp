/*
 * Prints one result line per check to the chosen stream and counts the failures; each line is
 * flushed at once, so progress shows while slower checks still run.
 */
#include "check/check_report.hpp"

namespace agent::check {

void CheckReport::Pass(const std::string& what) {
  std::fprintf(out_, "✓ %s\n", what.c_str());
  std::fflush(out_);
}

void CheckReport::Fail(const std::string& what, const std::string& cause, const std::string& hint) {
  ++failures_;
  std::fprintf(out_, "✗ %s: %s\n", what.c_str(), cause.c_str());
  if (!hint.empty()) std::fprintf(out_, "    → %s\n", hint.c_str());
  std::fflush(out_);
}

}  // namespace agent::check
