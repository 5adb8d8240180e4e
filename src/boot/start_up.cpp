/*
 * Turns the process start into a role. Init fills the directory facts, then initArgs parses the
 * flags with FlagSet and passes each given flag to parseAgain. parseAgain records role choices in
 * file-local booleans, ends the process for version printing or missing values, and starts command
 * modes. Once a worker or daemon role is known, Init loads the configuration, reads the IPv6-only
 * marker, exports the socket paths, creates the plugin and business directories and changes into
 * the agent directory. The self-check role skips the configuration and every write.
 */
#include "boot/start_up.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "boot/command_modes.hpp"
#include "boot/config_load.hpp"
#include "boot/flag_set.hpp"
#include "boot/settings.hpp"
#include "utils/download_settings.hpp"
#include "utils/env.hpp"
#include "utils/host_facts.hpp"

namespace agent::boot {

namespace {

// Set by parseAgain and read once by initArgs; both true or both false ends the process.
bool daemonRole = false;
bool workerRole = false;
bool checkRole = false;

// Prints to stdout and flushes before exiting. The default status is 0, so both version output and
// "Missing yaml file" exit with 0.
[[noreturn]] void SayAndExit(const std::string& line, int status = 0) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::exit(status);
}

// The result is ignored, so an existing directory or a failed mkdir passes silently.
void MakeDir(const std::string& path) { ::mkdir(path.c_str(), 0777); }

// "/opt/a/agent" gives "agent"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ReadOnlyIpv6Marker() {
  // Without the file, IPv6-only mode is left as it is.
  std::ifstream in(utils::JoinPath(Facts().rootDir, ".onlyipv6"), std::ios::binary);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (content.ends_with("\n")) content.pop_back();
  // "1\n\n" matches; "1 " and "01" do not.
  if (content == "1") {
    utils::SetOnlyIpv6(true);
    utils::Setenv("PROTOCOL_ONLYIPV6", "1");
  }
}

const std::map<std::string, CommandHandler>& CommandTable() {
  // These names double as command-mode triggers in parseAgain.
  static const std::map<std::string, CommandHandler> table = {
      {"wget", wgetCmd}, {"unzip", unzipCmd}, {"md5sum", md5sumCmd}};
  return table;
}

// Receives flags in Given() order, where upper case sorts first: B, D, check, debug, md5sum, org,
// unzip, v, vendor, version, wget. Later flags can overwrite what earlier ones set.
void parseAgain(const std::string& name, const std::string& value) {
  StartupFacts& facts = MutableFacts();
  if (name == "B" || name == "D") {
    // An empty value, as from "-B=", ends the process with status 0.
    if (value.empty()) SayAndExit("Missing yaml file");
    (name == "B" ? workerRole : daemonRole) = true;
    facts.configName = value;
  } else if (name == "debug") {
    // Boolean flags arrive as the text "true" or "false".
    facts.debug = value == "true";
  } else if (name == "org") {
    if (value.empty()) SayAndExit("Missing -org value");
    facts.org = value;
  } else if (name == "vendor") {
    if (value.empty()) SayAndExit("Missing -vendor value");
    // -vendor implies daemon mode with configuration "prod". Because "vendor" sorts after "B" and
    // "D", it overrides their configuration name, and together with -B it makes both roles true.
    daemonRole = true;
    facts.configName = "prod";
    facts.vendor = value;
  } else if (name == "check") {
    checkRole = value == "true";
  } else if (name == "v" || name == "version") {
    // -v=false is accepted and does nothing.
    if (value == "true") SayAndExit(std::string("agent.x86 VERSION: ") + kAgentVersion);
  } else if (CommandTable().contains(name)) {
    // A command mode starts as soon as its flag is reached, before flags later in name order are
    // handled.
    RunCommandMode(name, value);
  }
}

void initArgs(const std::vector<std::string>& args) {
  FlagSet flags(utils::ProgramPath());
  flags.DefineText("D", "daemon mode, set [prod/dev] yaml");
  flags.DefineText("B", "worker mode, set [prod/dev] yaml");
  flags.DefineText("wget", "command mode(DOT_NAMESERVER=" + DefaultPublicResolver() + " by default): wget url");
  flags.DefineText("unzip", "command mode: unzip .zip");
  flags.DefineText("md5sum", "command mode: md5sum filename");
  flags.DefineText("vendor", "iot兼容模式，转义为 -D prod");
  flags.DefineText("org", "iot兼容模式，需与-vendor使用");
  flags.DefineBool("v", "print version");
  flags.DefineBool("version", "print version");
  flags.DefineBool("debug", "debug");
  flags.DefineBool("check", "self-check: every link a worker needs, one line each; the configuration name may follow "
                            "(prod by default). Exits 0 when all pass");

  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help:
      // Help exits with 0 and errors exit with 2; both write to stderr.
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.Message().c_str(), flags.Usage().c_str());
      std::exit(2);
    case FlagSet::Outcome::Ok:
      break;
  }

  // Parse records every flag first, so a parse error stops the process before any flag takes
  // effect.
  for (const auto& [name, value] : flags.Given()) parseAgain(name, value);

  // The self-check ignores the role checks, so -check with -D still runs the check. The first word
  // after the flags names its configuration, as in "-check dev".
  if (checkRole) {
    MutableFacts().role = Role::Check;
    MutableFacts().configName = flags.Rest().empty() ? "prod" : flags.Rest().front();
    return;
  }

  // Neither role or both roles ends the process with status 0.
  if (daemonRole == workerRole) SayAndExit("Just one mode, daemon or worker");
  MutableFacts().role = daemonRole ? Role::Daemon : Role::Worker;
}

void Init(int argc, char** argv) {
  StartupFacts& facts = MutableFacts();
  facts.agentDir = utils::GetCurrentDirectory();
  facts.rootDir = utils::GetCurrentRootDirectory();
  facts.backupDir = utils::JoinPath(facts.agentDir, "backup");
  facts.configDir = utils::JoinPath(facts.agentDir, "config");
  // Drops argv[0]; when argc is 0 the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The self-check reads the installation as it is and writes nothing, not even these.
  const bool selfCheck = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-check" || a == "--check" || a == "-check=true" || a == "--check=true";
  });
  if (!selfCheck) {
    MakeDir(facts.backupDir);
    MakeDir(facts.configDir);
  }
  // argv[0] is preferred, so the executable and .bak paths follow the name the program was started
  // as.
  facts.programName = BaseName(argc > 0 ? argv[0] : utils::ProgramPath());
  facts.executablePath = utils::JoinPath(facts.agentDir, facts.programName);
  facts.backupExecutablePath = utils::JoinPath(facts.agentDir, facts.programName + ".bak");

  initArgs(args);
  // Returning before initYaml leaves Runtime() and Config() at their defaults for the whole check.
  if (facts.role == Role::Check) {
    ReadOnlyIpv6Marker();  // the check asks the hosts an IPv6-only box would
    return;
  }
  initYaml();
  ReadOnlyIpv6Marker();

  const RuntimeSettings& rt = Runtime();
  // Exported so that child processes find both sockets.
  utils::Setenv("AGENT_SOCK", rt.agentSock);
  utils::Setenv("DAEMON_SOCK", rt.daemonSock);
  MakeDir(rt.pluginDir);
  MakeDir(rt.businessDir);
  // Runs last, after every path has been built from agentDir. A failure is reported through perror
  // and start-up goes on.
  if (::chdir(facts.agentDir.c_str()) != 0) std::perror("chdir");
}

}  // namespace agent::boot
