#include "utils/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "utils/signals.hpp"
#include "utils/thread.hpp"

namespace agent::utils {

// How long output is still collected after the child ended, for grandchildren that
// inherited its pipes; after that the agent stops listening instead of hanging.
constexpr auto kOutputGrace = std::chrono::seconds(2);

struct Command::Running {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  mutable std::mutex mu;
  std::string out, err;
  std::atomic<bool> childGone{false};
  std::thread drainer;
  bool waited = false;
  std::size_t limit = 0;

  void Drain() {
    std::chrono::steady_clock::time_point goneAt{};
    char buf[16 * 1024];
    for (;;) {
      pollfd fds[2];
      int n = 0;
      if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
      if (n == 0) return;
      if (childGone.load()) {
        auto now = std::chrono::steady_clock::now();
        if (goneAt == std::chrono::steady_clock::time_point{}) goneAt = now;
        if (now - goneAt > kOutputGrace) break;
      }
      int r = ::poll(fds, static_cast<nfds_t>(n), 100);
      if (r < 0 && errno != EINTR) break;
      for (int i = 0; i < n && r > 0; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == outFd;
        if (got > 0) {
          std::lock_guard lock(mu);
          std::string& into = isOut ? out : err;
          into.append(buf, static_cast<std::size_t>(got));
          if (limit != 0 && into.size() > limit) into.erase(0, into.size() - limit);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i].fd);
          (isOut ? outFd : errFd) = -1;
        }
      }
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    outFd = errFd = -1;
  }
};

Command::Command(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;

Command::~Command() {
  if (running_ && running_->drainer.joinable()) {
    // Nobody will wait: let the drainer own the state until the pipes close.
    running_->drainer.detach();
  }
}

namespace {

bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

[[noreturn]] void ChildFail(int reportFd) {
  int err = errno;
  (void)!::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Error Command::Start() {
  if (running_) return Error("exec: already started");
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((stdout_ == Output::Capture && !MakePipe(outPipe)) || (stderr_ == Output::Capture && !MakePipe(errPipe)) ||
      !MakePipe(report)) {
    Error e = Error::FromErrno("pipe");
    closeAll();
    return e;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    Error e = Error::FromErrno("fork/exec " + program_);
    closeAll();
    return e;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The agent ignores SIGPIPE; the programs it starts get the usual disposition back.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (newSession_) ::setsid();
    int nullIn = ::open("/dev/null", O_RDONLY);
    if (nullIn < 0 || ::dup2(nullIn, STDIN_FILENO) < 0) ChildFail(report[1]);
    ::close(nullIn);
    auto route = [&](Output how, int pipeWrite, int target) {
      if (how == Output::Capture) {
        if (::dup2(pipeWrite, target) < 0) ChildFail(report[1]);
      } else if (how == Output::Discard) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, target) < 0) ChildFail(report[1]);
        ::close(null);
      }
    };
    route(stdout_, outPipe[1], STDOUT_FILENO);
    route(stderr_, errPipe[1], STDERR_FILENO);
    if (!dir_.empty() && ::chdir(dir_.c_str()) != 0) ChildFail(report[1]);
    ::execvp(program_.c_str(), argv.data());
    ChildFail(report[1]);
  }

  ::close(report[1]);
  report[1] = -1;
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  report[0] = -1;
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // exec failed: reap the child and report why.
    ::waitpid(pid, nullptr, 0);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return Error::FromErrno("fork/exec " + program_, childErr);
  }

  running_ = std::make_shared<Running>();
  running_->pid = pid;
  running_->outFd = outPipe[0];
  running_->errFd = errPipe[0];
  running_->limit = captureLimit_;
  if (running_->outFd >= 0 || running_->errFd >= 0) {
    running_->drainer = std::thread([r = running_] {
      NameThisThread("child-output");
      r->Drain();
    });
  }
  return Error();
}

Result<int> Command::Wait() {
  if (!running_) return Fail(Error("exec: not started"));
  if (running_->waited) return Fail(Error("exec: Wait was already called"));
  running_->waited = true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(running_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  Error waitErr = r < 0 ? Error::FromErrno("wait") : Error();
  running_->childGone = true;
  if (running_->drainer.joinable()) running_->drainer.join();
  if (waitErr) return Fail(waitErr);
  return status;
}

Error Command::Signal(int sig) const {
  if (!running_) return Error("exec: not started");
  if (::kill(running_->pid, sig) != 0) return Error::FromErrno("kill");
  return Error();
}

pid_t Command::Pid() const { return running_ ? running_->pid : -1; }

std::string Command::Stdout() const {
  if (!running_) return {};
  std::lock_guard lock(running_->mu);
  return running_->out;
}

std::string Command::Stderr() const {
  if (!running_) return {};
  std::lock_guard lock(running_->mu);
  return running_->err;
}

std::string EndStateText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "signal: " + SignalName(WTERMSIG(waitStatus));
  return "status " + std::to_string(waitStatus);
}

Command CmdShell(const std::string& program, std::vector<std::string> args) {
  return Command(program, std::move(args));
}

Command CmdScript(const std::string& script, std::vector<std::string> args) {
  ::chmod(script.c_str(), 0777);
  return CmdShell(script, std::move(args));
}

}  // namespace agent::utils
