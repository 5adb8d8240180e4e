/*
 * Sets up real MQTT and AMQP brokers on loopback for tests. TestPki runs openssl once to make a CA
 * plus server and client certificates, and both broker classes point their config files at them.
 * Each broker picks a free port in its constructor and writes its config. Start launches the
 * process and waits for the port, and Stop or the destructor ends it. OpenUp widens directory
 * permissions first so broker processes running as other users can reach the files.
 */
#include "support/brokers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/run.hpp"

namespace agent::testing {

namespace fs = std::filesystem;

// Binds to port 0 on loopback so the kernel assigns an unused port, reads the assigned number back
// with getsockname, then closes the socket.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Throws with the command and its stderr, so a failed setup step aborts the test with the shell's
// message.
void MustRun(const std::string& commandLine, const std::string& dir) {
  RunResult r = Shell(commandLine, dir);
  if (r.exitCode != 0) throw std::runtime_error("failed: " + commandLine + "\n" + r.err);
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Lets the broker's own user reach a test folder and everything above it.
void OpenUp(const std::string& dir) {
  // Walks from dir up to, but not including, the root, OR-ing in 0755 and keeping the other mode
  // bits: a 0700 directory becomes 0755. Levels that cannot be stat'ed are skipped.
  for (fs::path p = dir; p != p.root_path() && !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0755);
  }
}

void WriteText(const std::string& path, const std::string& text) { WriteFile(path, text, 0644); }

}  // namespace

TestPki::TestPki(const std::string& dir, const std::string& serverCommonName, const std::string& serverAltNames)
    : ca(dir + "/ca.pem"),
      serverCert(dir + "/server.pem"),
      serverKey(dir + "/server.key"),
      clientCert(dir + "/client.pem"),
      clientKey(dir + "/client.key") {
  OpenUp(dir);
  MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' && "
          "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=" + serverCommonName + "' && "
          "printf 'subjectAltName=" + serverAltNames + "\\n' > server.ext && "
          "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
          "-extfile server.ext && "
          "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj '/CN=agent' && "
          "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
          "chmod 644 *.pem *.key",
          dir);
}

Mosquitto::Mosquitto(const TestPki& pki, const std::string& dir, const std::string& user, const std::string& password)
    : dir_(dir), port_(FreePort()) {
  OpenUp(dir);
  // The -c flag creates the password file afresh with this single user.
  MustRun("mosquitto_passwd -b -c passwd '" + user + "' '" + password + "' && chmod 644 passwd", dir);
  WriteText(dir + "/mosquitto.conf", "user root\nlistener " + std::to_string(port_) + " 127.0.0.1\ncafile " + pki.ca +
                                         "\ncertfile " + pki.serverCert + "\nkeyfile " + pki.serverKey +
                                         "\nallow_anonymous false\npassword_file " + dir + "/passwd\n"
                                         "persistence true\npersistence_location " + dir + "/\nmax_queued_messages 0\n");
}

Mosquitto::~Mosquitto() { Stop(); }

void Mosquitto::Start() {
  process_ = std::make_unique<utils::Command>("mosquitto", std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"});
  process_->SetStderr(utils::Command::Output::Discard);
  process_->SetNewSession(true);
  if (process_->Start()) throw std::runtime_error("mosquitto does not start");
  // Waits at most 100 × 50 ms = 5 s for the port, then returns without error even if the port
  // never opened.
  for (int i = 0; i < 100 && !PortOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Mosquitto::Stop() {
  if (!process_) return;
  // SIGTERM, then Wait, then reset. After this, a second Stop or the destructor does nothing.
  process_->Signal(SIGTERM);
  process_->Wait();
  process_.reset();
}

void Mosquitto::Pause() {
  // Does nothing when the broker is not running, so Pause and Resume are harmless before Start or
  // after Stop.
  if (process_) process_->Signal(SIGSTOP);
}

void Mosquitto::Resume() {
  if (process_) process_->Signal(SIGCONT);
}

RabbitMq::RabbitMq(const TestPki& pki, const std::string& dir, const std::string& user, const std::string& password)
    : dir_(dir), port_(FreePort()), distPort_(FreePort()), node_("t" + std::to_string(port_) + "@localhost") {
  OpenUp(dir);
  fs::create_directories(dir + "/mnesia");
  fs::create_directories(dir + "/log");
  // The directories are handed to the rabbitmq user only when that user exists on the machine.
  if (passwd* pw = ::getpwnam("rabbitmq")) {
    for (const char* sub : {"/mnesia", "/log"}) ::chown((dir + sub).c_str(), pw->pw_uid, pw->pw_gid);
  }
  // Only a TLS listener is opened, and verify_peer with fail_if_no_peer_cert makes clients without
  // a certificate signed by the test CA fail to connect.
  WriteText(dir + "/rabbit.conf", "listeners.tcp = none\nlisteners.ssl.default = 127.0.0.1:" + std::to_string(port_) +
                                      "\nssl_options.cacertfile = " + pki.ca + "\nssl_options.certfile = " +
                                      pki.serverCert + "\nssl_options.keyfile = " + pki.serverKey +
                                      "\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = true\n"
                                      "loopback_users = none\ndefault_user = " + user + "\ndefault_pass = " + password +
                                      "\n");
  WriteText(dir + "/enabled_plugins", "[].\n");
}

RabbitMq::~RabbitMq() { Stop(); }

// Start and Ctl both use these variables, which is how rabbitmqctl reaches the node Start
// launched.
std::vector<std::string> RabbitMq::Env() const {
  return {"RABBITMQ_NODENAME=" + node_,
          "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
          "RABBITMQ_LOG_BASE=" + dir_ + "/log",
          "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbit",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
          "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
          "RABBITMQ_FEATURE_FLAGS_FILE=" + dir_ + "/mnesia/feature_flags"};
}

void RabbitMq::Start() {
  std::vector<std::string> args = Env();
  args.push_back("rabbitmq-server");
  // Launched through env, so the variables above apply only to this server process.
  process_ = std::make_unique<utils::Command>("env", args);
  process_->SetStdout(utils::Command::Output::Capture);
  process_->SetNewSession(true);
  if (process_->Start()) throw std::runtime_error("rabbitmq-server does not start");
  // Waits up to 1200 × 50 ms = 60 s. Both the startup line must appear in the captured stdout and
  // the port must accept connections; on timeout it throws with that output.
  for (int i = 0; i < 1200; ++i) {
    if (process_->Stdout().find("Starting broker... completed") != std::string::npos && PortOpen(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("rabbitmq-server did not come up:\n" + process_->Stdout());
}

std::string RabbitMq::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all = Env();
  all.push_back("rabbitmqctl");
  all.push_back("-n");
  all.push_back(node_);
  all.insert(all.end(), args.begin(), args.end());
  return Run("env", all).out;
}

void RabbitMq::Stop() {
  if (!process_) return;
  // The node is stopped through rabbitmqctl rather than a signal; Wait then reaps the server
  // process.
  Ctl({"stop"});
  process_->Wait();
  process_.reset();
}

}  // namespace agent::testing
