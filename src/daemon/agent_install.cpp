/*
 * updateAgentHandler clears what an earlier package left in the backup directory and downloads the
 * new one there. It then makes the executable runnable, copies it over the running executable's
 * path and installs the configuration files. OldVersion keeps the running executable beside itself
 * under a versioned name and writes that path into a marker file in the backup directory; Restore
 * and Drop both remove the marker. FinishInterruptedUpdate reads the marker at daemon start, so
 * Keep must run before the executable is replaced for a cut-short update to be recoverable.
 */
#include "daemon/agent_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "boot/startup_facts.hpp"
#include "log/log.hpp"
#include "utils/downloads.hpp"
#include "utils/host_facts.hpp"
#include "utils/write_file.hpp"

namespace agent::daemon {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kExecutableMode = 0775;
constexpr mode_t kConfigMode = 0666;

// Names the old version kept by the update under way; present only while one runs.
std::string UpdateMarkerPath() { return utils::JoinPath(boot::Facts().backupDir, "update.pending"); }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A path that cannot be stat'ed counts as missing, and a zero-length file counts as empty.
bool MissingOrEmpty(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// Each regular file of the package's "config" directory replaces the one of that name.
void InstallConfigFiles(const std::string& from) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;  // a package without configuration files
  for (const auto& entry : it) {
    // is_regular_file follows links, so the separate link test keeps links to regular files from
    // being copied.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename();
    // CopyFile's Error is false on success, and only then is the package's file removed; a file
    // that failed to copy stays in the backup directory.
    if (!utils::CopyFile(entry.path(), utils::JoinPath(boot::Facts().configDir, name), kConfigMode))
      fs::remove(entry.path(), ec);
  }
}

}  // namespace

utils::Error updateAgentHandler(const std::string& url, const std::string& md5) {
  const boot::StartupFacts& facts = boot::Facts();
  const std::string newExecutable = utils::JoinPath(facts.backupDir, facts.programName);
  const std::string ndk = utils::JoinPath(facts.backupDir, "agent.ndk");
  // What an earlier package left must never be installed in place of this one.
  std::error_code ec;
  // Errors are ignored, so files that are already absent do not stop the update.
  fs::remove(newExecutable, ec);
  fs::remove(ndk, ec);
  fs::remove_all(utils::JoinPath(facts.backupDir, "config"), ec);

  if (utils::Error e = utils::Down2Dir(facts.backupDir, url, md5)) {
    log::Error("fail to download script :", e);
    return e;
  }
  // When the package holds no file under the program name, agent.ndk is renamed to it; a package
  // with neither fails here.
  if (::access(newExecutable.c_str(), F_OK) != 0 && ::rename(ndk.c_str(), newExecutable.c_str()) != 0) {
    utils::Error e = utils::Error::FromErrno("rename " + ndk + " " + newExecutable);
    log::Error("fail to rename", e.Text());
    return e;
  }
  if (::chmod(newExecutable.c_str(), kExecutableMode) != 0) {
    utils::Error e = utils::Error::FromErrno("chmod " + newExecutable);
    log::Error("add exec permission to ", newExecutable, " failed, err is ", e);
    return e;
  }
  // The executable path is replaced only once the new file is complete and executable, so a
  // failure before this line leaves the running executable untouched.
  if (utils::Error e = utils::CopyFile(newExecutable, facts.executablePath, kExecutableMode)) {
    log::Error("fail to backup", e.Text());
    return e;
  }
  fs::remove(newExecutable, ec);
  // Configuration files come last and their failures are not returned; the result is success once
  // the executable is in place.
  InstallConfigFiles(utils::JoinPath(facts.backupDir, "config"));
  return utils::Error();
}

utils::Result<OldVersion> OldVersion::For(const std::string& version) {
  // A version containing a slash or NUL, or equal to "bak", is refused; version 2.1 with the
  // executable /opt/a/agent gives /opt/a/agent.2.1.
  if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos || version == "bak")
    return utils::Fail(utils::Error("version " + version + " cannot name a file beside the executable"));
  OldVersion old;
  old.path_ = boot::Facts().executablePath + "." + version;
  return old;
}

utils::Error OldVersion::Keep() const {
  const std::string& exe = boot::Facts().executablePath;
  // The marker is written and its directory synced before the kept copy exists, so a cut at any
  // later point finds the marker; at the next start, a marker naming a missing file is ignored.
  if (utils::Error e = utils::WriteFile(UpdateMarkerPath(), path_, 0644)) return e;
  (void)utils::SyncDirOf(UpdateMarkerPath());
  ::unlink(path_.c_str());
  // The stale file of that name is unlinked first because link refuses an existing target. Where
  // the hard link fails, for example across file systems, the executable is copied instead.
  if (::link(exe.c_str(), path_.c_str()) == 0) return utils::SyncDirOf(path_);
  return utils::CopyFile(exe, path_, kExecutableMode);
}

utils::Error OldVersion::Restore() const {
  utils::Error e = utils::RenameDurably(path_, boot::Facts().executablePath);
  ::unlink(UpdateMarkerPath().c_str());
  return e;
}

void OldVersion::Drop() const {
  ::unlink(path_.c_str());
  ::unlink(UpdateMarkerPath().c_str());
  (void)utils::SyncDirOf(path_);
}

void FinishInterruptedUpdate() {
  const std::string& exe = boot::Facts().executablePath;
  // An absent marker reads as empty and skips the restore.
  const std::string old = ReadWhole(UpdateMarkerPath());
  // The marker is used only when it names an existing file directly beside the executable: for
  // /opt/a/agent, /opt/a/agent.2.1 qualifies, but /opt/a/agent.x/y does not.
  if (!old.empty() && old.starts_with(exe + ".") && old.find('/', exe.size()) == std::string::npos &&
      ::access(old.c_str(), F_OK) == 0) {
    // A missing or empty executable means the update stopped mid-replacement, so the kept copy is
    // renamed back; otherwise the installed executable stays and the copy is removed.
    if (MissingOrEmpty(exe)) {
      log::Error("an update was cut short; the previous executable is put back from", old);
      if (utils::Error e = utils::RenameDurably(old, exe)) log::Error("fail to restore the previous executable", e);
    } else {
      log::Info("an update was cut short; the installed executable stays, the kept copy goes:", old);
      ::unlink(old.c_str());
    }
  }
  ::unlink(UpdateMarkerPath().c_str());
  // Copies that a cut left half written beside the executable.
  std::error_code ec;
  // Any entry named the executable's name plus ".tmp-", such as agent.tmp-1234 beside agent, is
  // removed.
  const std::string prefix = fs::path(exe).filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(fs::path(exe).parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), ec);
  (void)utils::SyncDirOf(exe);
}

}  // namespace agent::daemon
