#include "utils/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "log/log.hpp"

namespace agent::utils {

void NameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

Thread::Thread(std::string name, std::function<void(const StopToken&)> fn) {
  thread_ = std::thread([name = std::move(name), fn = std::move(fn), stop = stop_] {
    NameThisThread(name);
    try {
      fn(stop);
    } catch (const log::PanicError&) {
      std::fflush(nullptr);
      std::_Exit(2);
    } catch (const std::exception& e) {
      log::Error(name, "ended by an unexpected error:", e.what());
      std::fflush(nullptr);
      std::_Exit(2);
    }
  });
}

// The moved-from object gets a token of its own, so its end never stops the moved loop.
Thread::Thread(Thread&& other) noexcept : stop_(std::exchange(other.stop_, StopToken())), thread_(std::move(other.thread_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    RequestStop();
    Join();
    stop_ = std::exchange(other.stop_, StopToken());
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  RequestStop();
  Join();
}

void Thread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace agent::utils
