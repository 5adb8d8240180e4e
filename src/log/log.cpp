#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/log_formatter.hpp"
#include "log/rotating_file_writer.hpp"
#include "log/write_all.hpp"

namespace agent::log {

namespace {

class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override {
    if (owned_) ::close(fd_);
  }
  bool Write(std::string_view line) override { return WriteAll(fd_, line); }

 private:
  int fd_;
  bool owned_;
};

struct Logger {
  std::mutex mu;
  std::vector<std::shared_ptr<Writer>> writers{std::make_shared<FdWriter>(STDERR_FILENO, false)};
  LogFormatter formatter;
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: background tasks may log during exit
  return *logger;
}

std::string CallSiteTag(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  return " [" + std::string(file) + ":" + std::to_string(where.line()) + "]";
}

Entry MakeEntry(Level level, std::string values, const std::source_location& where) {
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.hasCaller = where.line() != 0;
  entry.message = std::move(values);
  if (entry.hasCaller) entry.message += CallSiteTag(where);
  return entry;
}

void WriteEntry(const Entry& entry) {
  Logger& logger = TheLogger();
  std::string line = logger.formatter.Format(entry);
  std::lock_guard lock(logger.mu);
  // Each output in turn; once one fails, the later ones do not get the line.
  for (const auto& w : logger.writers) {
    if (!w->Write(line)) break;
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Error:
      return "error";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "unknown";
}

namespace detail {

void AppendText(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLoggedText) {
    out += text;
    return;
  }
  std::size_t cut = kMaxLoggedText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  out += text.substr(0, cut);
  out += "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace detail

void SetWriters(std::vector<std::shared_ptr<Writer>> writers) {
  if (writers.empty()) writers.push_back(std::make_shared<FdWriter>(STDERR_FILENO, false));
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.writers = std::move(writers);
}

void Init(const std::string& fileName, const std::string& deploy) {
  auto stdoutWriter = std::make_shared<FdWriter>(STDOUT_FILENO, false);
  if (deploy == "elf") {
    SetWriters({stdoutWriter, std::make_shared<RotatingFileWriter>(fileName, RotatingFileWriter::Limits{})});
    return;
  }
  int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::string msg = "fail to OpenFile " + fileName + " open " + fileName + ": " + std::strerror(errno) + "\n";
    ::write(STDOUT_FILENO, msg.data(), msg.size());
    return;
  }
  SetWriters({std::make_shared<FdWriter>(fd, true), stdoutWriter});
}

namespace detail {

void AppendNumber(std::string& out, double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  out.append(buf, res.ptr);
}

void Emit(Level level, std::string values, const std::source_location& where) {
  if (level > Level::Info) return;  // the threshold is info: debug is never written
  WriteEntry(MakeEntry(level, std::move(values), where));
}

void EmitPanic(std::string values, const std::source_location& where) {
  Entry entry = MakeEntry(Level::Panic, std::move(values), where);
  WriteEntry(entry);
  throw PanicError(std::move(entry));
}

}  // namespace detail
}  // namespace agent::log
