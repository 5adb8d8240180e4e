/*
 * Runs the installation's checks in a fixed order into one report and turns the report into an
 * exit status. CheckConfiguration goes first because it loads the merged configuration and runtime
 * settings into the boot module's shared state, which the settings, serial and link checks then
 * read. When it fails, those checks and the clock check are skipped. The serial found is stored
 * under "Sn" in the settings map before the links are checked. The store, free-space and process
 * checks need only startup facts, so they run whatever the configuration showed.
 */
#include "check/self_check.hpp"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "boot/clock_check.hpp"
#include "boot/config_load.hpp"
#include "boot/platform_services.hpp"
#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "check/broker_checks.hpp"
#include "log/log.hpp"
#include "msgq/discovery.hpp"
#include "utils/clock.hpp"
#include "utils/downloads.hpp"
#include "utils/env.hpp"
#include "utils/file_cipher.hpp"
#include "utils/host_facts.hpp"
#include "utils/url.hpp"

namespace agent::check {

namespace fs = std::filesystem;

namespace {

// Below this much free space downloads and the store's growth start to fail.
constexpr unsigned long long kFreeSpaceFloor = 64ull * 1024 * 1024;

// Log lines of the code the checks share with the worker would only repeat the report.
class Discard : public log::Writer {
 public:
  // Returns true without writing anything, so every log line is dropped.
  bool Write(std::string_view) override { return true; }
};

// Text a configuration decrypted with the right key reads as: no control bytes but
// line breaks and tabs.
bool LooksLikeText(const std::string& s) {
  // Any byte below 0x20 other than newline, carriage return or tab rejects the text: a string
  // holding byte 0x01 fails, while "a: 1\n" passes. Bytes 0x80 and above are accepted, so UTF-8
  // text passes.
  for (unsigned char c : s)
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
  return true;
}

// Formats seconds since the epoch as UTC to the minute, for example 0 becomes "1970-01-01 00:00
// UTC". gmtime_r writes into the local tm instead of gmtime's shared static buffer.
std::string Utc(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// Reports one line for the file and returns its parsed tree only when the file exists, decrypts to
// text and parses. A missing file, a decryption error, output that is not text, or invalid YAML
// each give one failure and nullopt.
std::optional<boot::ConfigTree> ReadConfigFile(CheckReport& report, const std::string& path) {
  const std::string what = "configuration file " + path;
  std::error_code ec;
  // An error inside exists, such as no permission on the directory, leaves it false, so that case
  // is reported as missing too.
  if (!fs::exists(path, ec)) {
    report.Fail(what, "missing", "copy the box's encrypted configuration file there");
    return std::nullopt;
  }
  auto plain = utils::DecryptFromFile(path);
  // Decrypted output that is not text is reported as the wrong key; an error from the decryption
  // itself is reported with its own text.
  if (!plain || !LooksLikeText(*plain)) {
    report.Fail(what, plain ? "does not decrypt with this key" : plain.error().Text(),
                "the key and the configuration must come from the same installation: put back the key the "
                "files were written with");
    return std::nullopt;
  }
  auto tree = boot::ConfigTree::Parse(*plain);
  if (!tree) {
    report.Fail(what, "not valid YAML: " + tree.error().Text(), "write the file again from the installation's copy");
    return std::nullopt;
  }
  report.Pass(what + " decrypts and parses");
  return *tree;
}

// The key and both files; the merged configuration in place for the checks after.
bool CheckConfiguration(CheckReport& report, const std::string& configName) {
  const boot::StartupFacts& facts = boot::Facts();
  auto key = utils::ConfigKey();
  if (!key) {
    report.Fail("configuration key", key.error().Text(),
                "put the box's 16-character key into " + utils::JoinPath(facts.agentDir, "config.key") +
                    " (or AGENT_CONFIG_KEY)");
    return false;
  }
  report.Pass("configuration key");
  // Both files are read before either result is tested, so the technician gets a line for each
  // even when the first one fails; the shared configuration is replaced only when both pass.
  auto main = ReadConfigFile(report, utils::JoinPath(facts.configDir, configName + ".yaml"));
  auto vendor = ReadConfigFile(report, utils::JoinPath(facts.configDir, "vendor.yaml"));
  if (!main || !vendor) return false;
  boot::MutableConfig() = std::move(*main);
  boot::RuntimeSettings& rt = boot::MutableRuntime();
  // The platform and the protocol switches are read before vendor.yaml is merged in, so only the
  // main file decides them.
  auto platform = boot::Config().Text("platform");
  // A missing or empty platform falls back to "saas".
  rt.platform = platform && !platform->empty() ? *platform : "saas";
  // A protocol stays on unless its status reads exactly "disable"; a missing status compares
  // unequal and also leaves it on.
  boot::SetAmqpEnabled(boot::Config().Text("mq.status") != "disable");
  boot::SetMqttEnabled(boot::Config().Text("mqtt.status") != "disable");
  // With both protocols disabled, MQTT is switched back on, so at least one protocol is always
  // checked.
  if (!boot::AmqpEnabled() && !boot::MqttEnabled()) boot::SetMqttEnabled(true);
  boot::MutableConfig().MergeOver(*vendor);
  boot::LoadPlatformServices();
  // The serial file comes from the snFile setting, else .deviceID in the root directory.
  rt.snFile = boot::viperCheck4Path("snFile");
  if (rt.snFile.empty()) rt.snFile = utils::JoinPath(facts.rootDir, ".deviceID");
  return true;
}

// Collects every required key that is absent before reporting, so one failure line lists every
// gap. The MQTT and AMQP keys are required only for the protocols switched on.
void CheckSettings(CheckReport& report, const std::string& configName) {
  std::vector<std::string> missing;
  // A key counts as missing when it is absent, null or empty text; a mapping or list under the key
  // counts as set.
  auto need = [&](const char* key) {
    const boot::ConfigNode* n = boot::Config().Find(key);
    if (n == nullptr || n->kind == boot::ConfigNode::Kind::Null || (n->kind == boot::ConfigNode::Kind::Text && n->scalar.empty()))
      missing.push_back(key);
  };
  for (const char* key : {"info.mode", "info.vendor", "info.pipe", "info.organization"}) need(key);
  for (const char* key : {"discovery.key", "discovery.text"}) need(key);
  if (boot::MqttEnabled()) need("mqtt.passwd");
  if (boot::AmqpEnabled())
    for (const char* key : {"mq.protocol", "mq.user", "mq.passwd"}) need(key);
  if (!missing.empty()) {
    std::string list;
    // Joins with comma and space: info.pipe and mq.user give "info.pipe, mq.user".
    for (const auto& k : missing) list += (list.empty() ? "" : ", ") + k;
    report.Fail("settings a worker needs", "missing: " + list,
                "add them to config/" + configName + ".yaml (info.* to vendor.yaml) as the installation gives them");
    return;
  }
  // Names the protocols that are on, for example "(MQTT and AMQP switched on)"; the switches set
  // above keep at least one on, so the list is never empty.
  report.Pass(std::string("settings a worker needs (") + (boot::MqttEnabled() ? "MQTT" : "") +
              (boot::MqttEnabled() && boot::AmqpEnabled() ? " and " : "") + (boot::AmqpEnabled() ? "AMQP" : "") +
              " switched on)");
}

// The serial the worker will use, without making one: a missing serial is reported.
std::string CheckSerialNumber(CheckReport& report) {
  // Reads the whole file, so an unopenable file simply yields an empty serial.
  const std::string& file = boot::Runtime().snFile;
  std::ifstream in(file, std::ios::binary);
  std::string serial((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removes every newline, not only a trailing one; a carriage return is kept.
  std::erase(serial, '\n');
  if (serial.empty()) {
    // Reading through the stream buffer leaves the stream's state as the open left it, so `in`
    // tells an empty file from one that could not be opened.
    report.Fail("serial number", (in ? file + " is empty" : file + " is missing"),
                "the worker would make a new serial and the box would show up as a new device: restore " + file +
                    " from the box's records");
    // The caller still stores this empty serial as "Sn" and runs the link checks with it.
    return "";
  }
  report.Pass("serial number " + serial + " (" + file + ")");
  return serial;
}

void CheckClock(CheckReport& report) {
  const long long now = utils::UnixNow();
  // A reading at or before boot::kClockSetAfter counts as a clock that was never set.
  if (now <= boot::kClockSetAfter) {
    report.Fail("clock", "reads " + Utc(now) + ", before " + Utc(boot::kClockSetAfter),
                "set the clock, or let the time servers (ntp.servers) reach the box: every TLS handshake fails "
                "until it is right");
    return;
  }
  report.Pass("clock reads " + Utc(now));
}

// An absent store passes, since the worker creates it; an existing one is opened read-only and
// must pass SQLite's quick_check.
void CheckStore(CheckReport& report) {
  const std::string path = utils::JoinPath(boot::Facts().agentDir, "agent.db");
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    report.Pass("store: none yet (the worker makes " + path + " at its first start)");
    return;
  }
  sqlite3* db = nullptr;
  std::string problem;
  // Read-only: the check never writes the store, whatever state it is in.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 usually returns a handle even when it fails, so the message is read from
    // that handle and the close below still runs.
    problem = std::string("cannot open: ") + sqlite3_errmsg(db);
  } else {
    // Waits up to five seconds for a lock held by the running worker before giving up with a busy
    // error.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK) {
      problem = sqlite3_errmsg(db);
    } else {
      // quick_check answers with a single row "ok" when it finds nothing. Otherwise only the first
      // row's text becomes the failure cause.
      int rc = sqlite3_step(st);
      if (rc != SQLITE_ROW)
        problem = sqlite3_errmsg(db);
      else if (std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) != "ok")
        problem = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // sqlite3_finalize and sqlite3_close accept null, so they run on every path.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  if (!problem.empty()) {
    report.Fail("store " + path, problem,
                "stop the agent and move agent.db aside: the worker starts a new store and the platform sends the "
                "box's tasks again");
    return;
  }
  report.Pass("store " + path + " passes SQLite's quick check");
}

// Checks the agent directory and, when it differs, the download staging directory against the 64
// MiB floor: 50 MiB free fails, 100 MiB passes.
void CheckFreeSpace(CheckReport& report) {
  std::vector<std::string> dirs = {boot::Facts().agentDir};
  // A worker with a serial file setting stages its downloads in the agent directory.
  const std::string staging = boot::viperCheck4Path("snFile").empty() ? utils::StagingDirectory() : dirs[0];
  // Comparing with the agent directory keeps one directory from being checked twice.
  if (staging != dirs[0]) dirs.push_back(staging);
  for (const auto& dir : dirs) {
    struct statvfs st{};
    if (::statvfs(dir.c_str(), &st) != 0) {
      report.Fail("free space in " + dir, utils::Error::FromErrno("statvfs").Text(), "make sure the directory exists");
      continue;
    }
    // f_bavail counts the blocks available to unprivileged users, and multiplying by the fragment
    // size gives bytes. For example, 16384 blocks of 4096 bytes are exactly 64 MiB, which is not
    // below the floor and passes.
    const unsigned long long free = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    // MiB are rounded down, so 67,108,863 bytes read as 63 MiB.
    const std::string amount = std::to_string(free / (1024 * 1024)) + " MiB free";
    if (free < kFreeSpaceFloor)
      report.Fail("free space in " + dir, amount,
                  "free at least " + std::to_string(kFreeSpaceFloor / (1024 * 1024)) +
                      " MiB: downloads and the store need room");
    else
      report.Pass("free space in " + dir + ": " + amount);
  }
}

// The processes of this installation's program: with -D the daemon, with -B the worker.
void CheckProcesses(CheckReport& report) {
  // Scans /proc for processes whose first argument's file name equals the program name; the second
  // argument decides the role, and this process itself is skipped.
  const std::string& program = boot::Facts().programName;
  std::vector<pid_t> daemons, workers;
  // If /proc cannot be opened the loop runs zero times and both roles are reported as not running.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  for (dirent* e = proc ? ::readdir(proc.get()) : nullptr; e != nullptr; e = ::readdir(proc.get())) {
    // Non-numeric entries such as "self" give atoi 0 and are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // cmdline holds the arguments separated by NUL bytes. A process that has exited by now gives
    // no arguments and is dropped by the size test below.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() < 2 || fs::path(args[0]).filename() != program) continue;
    // "-vendor" counts as a daemon as well as "-D".
    if (args[1] == "-D" || args[1] == "-vendor") daemons.push_back(pid);
    if (args[1] == "-B") workers.push_back(pid);
  }
  // Reports one line per role: a failure with its hint when no process was found, otherwise every
  // pid found, joined with commas.
  auto line = [&](const char* role, const std::vector<pid_t>& pids, const std::string& hint) {
    if (pids.empty()) {
      report.Fail(std::string(role) + " of " + program, "not running", hint);
      return;
    }
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ", ") + std::to_string(p);
    report.Pass(std::string(role) + " of " + program + " running (pid " + list + ")");
  };
  line("daemon", daemons, "start the service (systemctl start agent), or ./" + program + " -D prod in the agent directory");
  line("worker", workers, "the daemon starts it within seconds: if it keeps ending, its cause is in agent.log");
}

}  // namespace

int SelfCheck(const std::string& configName, CheckReport& report) {
  // Logging goes to Discard from here on and is not restored, so only the report prints.
  log::SetWriters({std::make_shared<Discard>()});
  if (CheckConfiguration(report, configName)) {
    CheckSettings(report, configName);
    const std::string serial = CheckSerialNumber(report);
    // Stored even when empty, before CheckLinks uses it.
    boot::MutableSettingsMap()["Sn"] = serial;
    CheckClock(report);
    CheckLinks(report, serial);
  }
  CheckStore(report);
  CheckFreeSpace(report);
  CheckProcesses(report);
  // A single failure anywhere gives exit status 1.
  return report.AllPassed() ? 0 : 1;
}

}  // namespace agent::check
