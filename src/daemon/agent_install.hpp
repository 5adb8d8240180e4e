// Installing an agent package: the executable and its configuration files are replaced by
// flushed copies renamed into place, so a power cut at any moment leaves a runnable agent.
#pragma once

#include <string>

#include "utils/error.hpp"

namespace agent::daemon {

// Downloads the ZIP package at url into the backup directory (its MD5 checked when md5 is
// not empty) and installs it: the executable (named by the program name, or "agent.ndk")
// with mode 0775 at the executable path, then each file of its "config" directory into the
// configuration directory.
utils::Error updateAgentHandler(const std::string& url, const std::string& md5);

// The running executable kept aside while an update to `version` is under way.
class OldVersion {
 public:
  // The executable path followed by "." and the version; a version that would leave the
  // agent directory ("/" in it) or name the backup copy ("bak") is refused.
  static utils::Result<OldVersion> For(const std::string& version);
  const std::string& Path() const { return path_; }

  // Keeps the running executable under Path() (a hard link, or a copy) and notes it, so an
  // update cut short is finished at the next daemon start.
  utils::Error Keep() const;
  // Puts the kept executable back at the executable path (failed update).
  utils::Error Restore() const;
  // Removes the kept executable (successful update, or one that installed nothing).
  void Drop() const;

 private:
  std::string path_;
};

// At daemon start: an old version left by an update that was cut short restores an
// executable path that is missing or empty, and is removed otherwise; stray temporary
// copies beside the executable are removed.
void FinishInterruptedUpdate();

}  // namespace agent::daemon
