/*
 * Thread runs a function on a named std::thread. The function gets a StopToken shared with its
 * owner, and an Ended record is flagged when the function returns. An escaped exception ends the
 * process with status 2. Move assignment and the destructor request the stop and join before they
 * let go of the running thread. ThreadGroup keeps threads under a mutex and joins finished ones on
 * Add. Stop swaps the list out, requests every stop, and then joins in reverse order within one
 * shared deadline, detaching any thread still running.
 */
#include "utils/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <utility>

#include "log/log.hpp"

namespace agent::utils {

// Linux thread names hold 15 characters plus the terminator, so longer names are cut.
void NameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

Thread::Thread(std::string name, std::function<void(const StopToken&)> fn) {
  // The lambda holds its own copies of the token and the Ended pointer, so both outlive a Thread
  // object that is moved or destroyed.
  thread_ = std::thread([name = std::move(name), fn = std::move(fn), stop = stop_, ended = ended_] {
    NameThisThread(name);
    // Its destructor sets the flag however fn returns, so WaitEnded also sees a loop that ended on
    // its own.
    struct MarkEnded {
      Ended& e;
      ~MarkEnded() {
        std::lock_guard lock(e.mu);
        e.ended = true;
        e.cv.notify_all();
      }
    } mark{*ended};
    try {
      fn(stop);
    } catch (const log::PanicError&) {
      std::fflush(nullptr);
      // _Exit skips static destructors and atexit handlers, which is why output is flushed just
      // before it.
      std::_Exit(2);
    } catch (const std::exception& e) {
      log::Error(name, "ended by an unexpected error:", e.what());
      std::fflush(nullptr);
      std::_Exit(2);
    }
  });
}

// The moved-from object gets a token of its own, so its end never stops the moved loop.
Thread::Thread(Thread&& other) noexcept
    : stop_(std::exchange(other.stop_, StopToken())),
      ended_(std::exchange(other.ended_, std::make_shared<Ended>())),
      thread_(std::move(other.thread_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old loop is stopped and joined first, because assigning over a joinable std::thread
    // terminates the process.
    RequestStop();
    Join();
    stop_ = std::exchange(other.stop_, StopToken());
    ended_ = std::exchange(other.ended_, std::make_shared<Ended>());
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  RequestStop();
  Join();
}

void ThreadGroup::Add(Thread thread) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    thread.RequestStop();  // joined as it goes out of scope
    return;
  }
  // Loops that ended on their own (a watcher whose plugin was replaced) are joined here, so a
  // group that gains loops for years holds only the running ones.
  std::erase_if(threads_, [](Thread& t) {
    // A zero wait only reads the flag.
    if (!t.WaitEnded(std::chrono::milliseconds(0))) return false;
    t.Join();
    return true;
  });
  threads_.push_back(std::move(thread));
}

std::size_t ThreadGroup::Size() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t ThreadGroup::Running() {
  std::lock_guard lock(mu_);
  return std::count_if(threads_.begin(), threads_.end(),
                       [](const Thread& t) { return !t.WaitEnded(std::chrono::milliseconds(0)); });
}

void ThreadGroup::StopAll(std::chrono::milliseconds limit) { Stop(true, limit); }
void ThreadGroup::StopCurrent(std::chrono::milliseconds limit) { Stop(false, limit); }

void ThreadGroup::Stop(bool forGood, std::chrono::milliseconds limit) {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    if (forGood) stopped_ = true;
    // Swapping the list out under the lock lets Add run during the joins; with forGood set, Add
    // then stops its loop at once.
    threads.swap(threads_);
  }
  // Every stop goes out before any wait, so the loops wind down in parallel.
  for (const Thread& t : threads) t.RequestStop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each wait gets what is left of one shared deadline. Once that has passed, every remaining
    // loop is checked with a zero wait and detached unless it has already ended.
    if (it->WaitEnded(std::max(left, std::chrono::milliseconds(0))))
      it->Join();
    else
      it->Detach();
  }
}

bool Thread::WaitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(ended_->mu);
  return ended_->cv.wait_for(lock, limit, [this] { return ended_->ended; });
}

void Thread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

void Thread::Join() {
  // On the thread itself the join is skipped, because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace agent::utils
