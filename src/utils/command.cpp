#include "utils/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
  std::thread drainer;  // only when output is read before Wait, or nobody waits
  bool waited = false;
  std::size_t limit = 0;

  bool HasPipes() const { return outFd >= 0 || errFd >= 0; }

  // Reads what is ready on fd; false once it is closed.
  bool ReadFrom(int& fd, std::string& into) {
    char buf[16 * 1024];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      std::lock_guard lock(mu);
      into.append(buf, static_cast<std::size_t>(got));
      if (limit != 0 && into.size() > limit) into.erase(0, into.size() - limit);
      return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    ::close(fd);
    fd = -1;
    return false;
  }

  void ClosePipes() {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    outFd = errFd = -1;
  }

  // Drains both outputs and waits for the child on the calling thread: one poll over the
  // pipes and the child's process descriptor, so nothing wakes until something happens.
  // Returns the wait-status word.
  Result<int> DrainAndWait() {
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 before Linux 5.3
    int status = 0;
    bool reaped = false;
    std::chrono::steady_clock::time_point goneAt{};
    auto reap = [&](int options) -> Error {
      pid_t r;
      do {
        r = ::waitpid(pid, &status, options);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return Error::FromErrno("wait");
      if (r == pid) {
        reaped = true;
        goneAt = std::chrono::steady_clock::now();
        if (pidFd >= 0) ::close(pidFd);
        pidFd = -1;
      }
      return Error();
    };
    Error waitErr;
    while (!reaped || HasPipes()) {
      int timeout = -1;
      if (reaped) {
        // Grandchildren may hold the pipes: listen a little longer, then stop.
        auto left = kOutputGrace - (std::chrono::steady_clock::now() - goneAt);
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
      } else if (pidFd < 0) {
        timeout = 100;  // no process descriptor: look at the child now and then
      }
      pollfd fds[3];
      int n = 0;
      if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
      if (pidFd >= 0) fds[n++] = {pidFd, POLLIN, 0};
      int r = n == 0 ? 0 : ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (r < 0 && errno != EINTR) break;
      for (int i = 0; i < n && r > 0; ++i) {
        if (fds[i].revents == 0 || fds[i].fd == pidFd) continue;
        if (fds[i].fd == outFd)
          ReadFrom(outFd, out);
        else
          ReadFrom(errFd, err);
      }
      if (!reaped && (n == 0 || pidFd < 0 || (r > 0 && fds[n - 1].fd == pidFd && fds[n - 1].revents != 0))) {
        if ((waitErr = reap(HasPipes() ? WNOHANG : 0))) break;
      }
    }
    ClosePipes();
    if (pidFd >= 0) ::close(pidFd);
    if (!reaped && !waitErr) waitErr = reap(0);
    childGone = true;
    if (waitErr) return Fail(waitErr);
    return status;
  }

  // The background drainer's loop: pipes only, until they close or the child is gone and
  // the grace has passed.
  void Drain() {
    std::chrono::steady_clock::time_point goneAt{};
    while (HasPipes()) {
      if (childGone.load()) {
        auto now = std::chrono::steady_clock::now();
        if (goneAt == std::chrono::steady_clock::time_point{}) goneAt = now;
        if (now - goneAt > kOutputGrace) break;
      }
      pollfd fds[2];
      int n = 0;
      if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
      int r = ::poll(fds, static_cast<nfds_t>(n), 100);
      if (r < 0 && errno != EINTR) break;
      for (int i = 0; i < n && r > 0; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == outFd)
          ReadFrom(outFd, out);
        else
          ReadFrom(errFd, err);
      }
    }
    ClosePipes();
  }

  // Starts the background drainer unless Wait drains or one runs already. Under mu.
  void StartDrainerLocked(const std::shared_ptr<Running>& self) {
    if (waited || drainer.joinable() || !HasPipes()) return;
    drainer = std::thread([self] {
      NameThisThread("child-output");
      self->Drain();
    });
  }
};

Command::Command(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;

Command::~Command() {
  if (!running_) return;
  std::lock_guard lock(running_->mu);
  // Nobody will wait: a drainer owns the state until the pipes close, so the child never
  // blocks on a full pipe.
  running_->StartDrainerLocked(running_);
  if (running_->drainer.joinable()) running_->drainer.detach();
}

namespace {

bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Where one of the child's outputs goes.
int RouteOutput(posix_spawn_file_actions_t* actions, Command::Output how, int pipeWrite, int target) {
  if (how == Command::Output::Capture) return ::posix_spawn_file_actions_adddup2(actions, pipeWrite, target);
  if (how == Command::Output::Discard) return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  return 0;
}

}  // namespace

Error Command::Start() {
  if (running_) return Error("exec: already started");
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((stdout_ == Output::Capture && !MakePipe(outPipe)) || (stderr_ == Output::Capture && !MakePipe(errPipe))) {
    Error e = Error::FromErrno("pipe");
    closeAll();
    return e;
  }

  // The child is started without copying the agent (posix_spawn shares its memory until
  // exec), so its cost does not grow with the agent's size or threads. The agent's own
  // descriptors are close-on-exec; only the standard three are set up.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = RouteOutput(&actions, stdout_, outPipe[1], STDOUT_FILENO);
  if (rc == 0) rc = RouteOutput(&actions, stderr_, errPipe[1], STDERR_FILENO);
  if (rc == 0 && !dir_.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  // An empty signal mask and every signal's default disposition: the agent ignores SIGPIPE,
  // the programs it starts get it back.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession_) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
  if (rc == ENOEXEC) {
    // A script without a "#!" line runs under the shell, as execvp would run it.
    std::vector<char*> shArgv = {const_cast<char*>("/bin/sh")};
    shArgv.insert(shArgv.end(), argv.begin(), argv.end());
    rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, shArgv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  outPipe[1] = errPipe[1] = -1;
  if (rc != 0) {
    closeAll();
    return Error::FromErrno("fork/exec " + program_, rc);
  }

  running_ = std::make_shared<Running>();
  running_->pid = pid;
  running_->outFd = outPipe[0];
  running_->errFd = errPipe[0];
  running_->limit = captureLimit_;
  return Error();
}

Result<int> Command::Wait() {
  if (!running_) return Fail(Error("exec: not started"));
  bool drainerRuns = false;
  {
    std::lock_guard lock(running_->mu);
    if (running_->waited) return Fail(Error("exec: Wait was already called"));
    running_->waited = true;
    drainerRuns = running_->drainer.joinable();
  }
  if (!drainerRuns) return running_->DrainAndWait();
  // Output was read while the child ran: its drainer goes on until the child is gone.
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(running_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  Error waitErr = r < 0 ? Error::FromErrno("wait") : Error();
  running_->childGone = true;
  running_->drainer.join();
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
  running_->StartDrainerLocked(running_);  // read while it runs: keep reading in the background
  return running_->out;
}

std::string Command::Stderr() const {
  if (!running_) return {};
  std::lock_guard lock(running_->mu);
  running_->StartDrainerLocked(running_);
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
