// The HTTP side is a few lines over a socket: one fixed answer needs no HTTP library in a
// process that must stay small.
#include "worker/identity_page.hpp"

#include <netinet/in.h>
#include <png.h>
#include <qrencode.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "boot/settings.hpp"
#include "boot/startup_facts.hpp"
#include "log/log.hpp"
#include "log/write_all.hpp"
#include "utils/clock.hpp"
#include "utils/go.hpp"
#include "utils/host_facts.hpp"

namespace agent::worker {

namespace {

// Side of the square image in pixels; the code and its quiet border are scaled onto it, not drawn
// at a whole number of pixels per module.
constexpr int kImageSize = 256;
constexpr int kQuietModules = 4;  // the blank border scanners need
// Upper bound on the bytes read of a request head; the request itself is never parsed.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

// The same file WriteQrPng writes at start and Answer reads on every request.
std::string QrPath() { return utils::JoinPath(boot::Facts().agentDir, "sncode"); }

// Reads the request head (bounded, 5 s) and answers with the image, whatever was asked.
void Answer(int fd) {
  // A 5-second receive timeout keeps a silent client from holding its task forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[2048];
  // Reading stops at the blank line ending the head, at the size bound, or when recv ends; what
  // was read is then discarded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestBytes) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Read per request; when the file is missing or empty the answer is a 200 with an empty
  // text/plain body.
  std::ifstream in(QrPath(), std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(body.empty() ? "text/plain; charset=utf-8" : "image/png") +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)log::WriteAll(fd, response);
  ::close(fd);
}

// Every interface: IPv6 dual-stack where the kernel has IPv6, plain IPv4 where it has not.
utils::Result<int> OpenListener(int port) {
  const std::string what = "listen tcp :" + std::to_string(port);
  int on = 1;
  // IPv6 first with V6ONLY off, so one socket also takes IPv4 clients as mapped addresses.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 too
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) return fd;
    utils::Error e = utils::Error::FromErrno(what);
    ::close(fd);
    // Only a host without usable IPv6 falls back to IPv4; any other failure, such as the port
    // being taken, is returned.
    if (e.Code() != EADDRNOTAVAIL && e.Code() != EAFNOSUPPORT) return utils::Fail(e);
  } else if (errno != EAFNOSUPPORT) {
    return utils::Fail(utils::Error::FromErrno(what));
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Fail(utils::Error::FromErrno(what));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    utils::Error e = utils::Error::FromErrno(what);
    ::close(fd);
    return utils::Fail(e);
  }
  return fd;
}

// Serves until the listener fails or the stop (which shuts the listener down, waking accept).
utils::Error Serve(int port, const utils::StopToken& stop) {
  auto listener = OpenListener(port);
  if (!listener) return listener.error();
  const int fd = *listener;
  utils::Error e;
  {
    // Shutting the listener down makes a blocked accept4 return so the loop sees the stop; the
    // braces end the waker's scope before the close below.
    auto waker = stop.OnStop([fd] { ::shutdown(fd, SHUT_RDWR); });
    while (!stop.StopRequested()) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // Each connection is answered on a task of its own, and Answer closes the descriptor.
        utils::Go([c] { Answer(c); });
        continue;
      }
      // Interrupted calls, aborted connections and descriptor limits are retried rather than
      // ending the service.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      // A failure after a stop is the shutdown itself and is not returned as an error.
      if (!stop.StopRequested()) e = utils::Error::FromErrno("accept");
      break;
    }
  }
  ::close(fd);
  return e;
}

}  // namespace

utils::Error WriteQrPng(const std::string& text, const std::string& path) {
  // Version 0 lets libqrencode pick the smallest version that fits the text; the deleter frees the
  // code on every return path.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  // libqrencode sets errno when encoding fails.
  if (!code) return utils::Error::FromErrno("qr encode");
  // Modules across the image including both quiet borders: a version 1 code of width 21 gives 21 +
  // 8 = 29.
  const int modules = code->width + 2 * kQuietModules;
  std::vector<unsigned char> row(kImageSize);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!out) return utils::Error::FromErrno("open " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return utils::Error("png: cannot create the image");
  }
  // libpng jumps back here on a write error; the file is still closed by its unique_ptr when the
  // function returns.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return utils::Error("png: writing " + path + " failed");
  }
  png_init_io(png, out.get());
  // 8-bit grayscale: one byte per pixel, so each row buffer is kImageSize bytes.
  png_set_IHDR(png, info, kImageSize, kImageSize, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kImageSize; ++y) {
    // Pixel row to module row, shifted by the border: with 29 modules, y = 0 gives -4 (border) and
    // y = 40 gives 40 * 29 / 256 - 4 = 0, the code's first row.
    int my = y * modules / kImageSize - kQuietModules;
    for (int x = 0; x < kImageSize; ++x) {
      int mx = x * modules / kImageSize - kQuietModules;
      // Bit 0 of each libqrencode module byte marks a dark module; everything outside the code
      // stays light.
      bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                  (code->data[my * code->width + mx] & 1);
      row[x] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return {};
}

// The image is written once before serving; its returned error is discarded and only an exception
// is logged.
void listenHttpd(const utils::StopToken& stop, int port) {
  try {
    (void)WriteQrPng(boot::Setting("Sn"), QrPath());
  } catch (const std::exception& e) {
    log::Error("identity page:", e.what());
  }
  // Serve returns on a listening failure or a stop; the 5-second sleep returns false on a stop and
  // ends the loop.
  do {
    log::Info("httpd :" + std::to_string(port) + " serving...");
    if (utils::Error e = Serve(port, stop)) log::Error(e);
  } while (stop.SleepFor(std::chrono::seconds(5)));
}

}  // namespace agent::worker
