// The one logging front end: four level functions that add the caller's file and line,
// one process-wide logger, and the agent's own line format.
#pragma once

#include <chrono>
#include <concepts>
#include <map>
#include <memory>
#include <ranges>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace agent::log {

// Lower numbers are more severe; debug is below the threshold and never written.
enum class Level { Panic = 0, Error = 2, Info = 4, Debug = 5 };

std::string_view LevelName(Level level);

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  bool hasCaller = false;
};

// Thrown by Panic after its line is written: task handlers catch it and fail the task,
// anywhere else it ends the process with a non-zero status.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(Entry entry) : std::runtime_error(entry.message), entry_(std::move(entry)) {}
  const Entry& entry() const { return entry_; }

 private:
  Entry entry_;
};

// An output the logger writes lines to. Write returns false when the line did not get out.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Write(std::string_view line) = 0;
};

// Chooses the outputs: "elf" writes standard output then a size-rotating file,
// anything else appends to the plain file then standard output.
void Init(const std::string& fileName, const std::string& deploy);

// Replaces the outputs (tests, and Init itself). An empty list means standard error.
void SetWriters(std::vector<std::shared_ptr<Writer>> writers);

namespace detail {

template <typename T>
concept HasLogText = requires(const T& v) {
  { v.LogText() } -> std::convertible_to<std::string>;
};
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <typename T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;

void AppendNumber(std::string& out, double v);

// Texts longer than this are logged as their first bytes and their full length, so a huge
// payload costs one short line, not megabytes of log.
inline constexpr std::size_t kMaxLoggedText = 4096;
void AppendText(std::string& out, std::string_view text);

// Renders one value the way the agent shows values in messages: texts as they are,
// numbers in decimal, errors by their text, maps as map[k:v ...], lists as [a b].
template <typename T>
void AppendValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    if constexpr (std::is_enum_v<U>)
      out += std::to_string(static_cast<std::underlying_type_t<U>>(v));
    else
      out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendText(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (HasLogText<U>) {
    AppendText(out, v.LogText());
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    out += v.what();
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    out += v.message();
  } else if constexpr (MapLike<U>) {
    std::map<std::string, std::string> sorted;
    for (const auto& [k, val] : v) {
      std::string ks, vs;
      AppendValue(ks, k);
      AppendValue(vs, val);
      sorted.emplace(std::move(ks), std::move(vs));
    }
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += val;
    }
    out += ']';
  } else if constexpr (std::ranges::range<U>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, item);
    }
    out += ']';
  } else if constexpr (Streamable<U>) {
    std::ostringstream os;
    os << v;
    out += os.str();
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type in log messages");
  }
}

// Builds the message (values and call-site tag) and writes it when the level passes.
void Emit(Level level, std::string values, const std::source_location& where);
[[noreturn]] void EmitPanic(std::string values, const std::source_location& where);

}  // namespace detail

// The first value of a call, rendered at once; its constructor's default argument takes
// the call site, so log::Info("kill ", pid) knows its file and line without a macro.
struct FirstValue {
  std::string text;
  std::source_location where;
  template <typename T>
  FirstValue(const T& value, std::source_location site = std::source_location::current()) : where(site) {
    detail::AppendValue(text, value);
  }
};

namespace detail {
template <typename... Ts>
std::string RenderRest(const FirstValue& first, const Ts&... rest) {
  std::string out = "[" + first.text;
  ((out += ' ', AppendValue(out, rest)), ...);
  out += ']';
  return out;
}
}  // namespace detail

// Debug lines are below the threshold and never written.
template <typename... Ts>
void Debug(const FirstValue&, const Ts&...) {}
inline void Debug(std::source_location = std::source_location::current()) {}

template <typename... Ts>
void Info(const FirstValue& first, const Ts&... rest) {
  detail::Emit(Level::Info, detail::RenderRest(first, rest...), first.where);
}
inline void Info(std::source_location where = std::source_location::current()) {
  detail::Emit(Level::Info, "[]", where);
}

template <typename... Ts>
void Error(const FirstValue& first, const Ts&... rest) {
  detail::Emit(Level::Error, detail::RenderRest(first, rest...), first.where);
}
inline void Error(std::source_location where = std::source_location::current()) {
  detail::Emit(Level::Error, "[]", where);
}

// Writes its line, then throws PanicError to abort the calling activity.
template <typename... Ts>
[[noreturn]] void Panic(const FirstValue& first, const Ts&... rest) {
  detail::EmitPanic(detail::RenderRest(first, rest...), first.where);
}
[[noreturn]] inline void Panic(std::source_location where = std::source_location::current()) {
  detail::EmitPanic("[]", where);
}

}  // namespace agent::log
