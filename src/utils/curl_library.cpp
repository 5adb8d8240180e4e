/*
 * Loads libcurl on demand and hands out counted leases to its function table; a detached thread
 * unloads it after an idle spell. Curl loads the library under the lock when no handle is held,
 * then raises the lease and use counters. Each CurlLease destructor lowers the lease count and,
 * when it reaches zero with no unloader alive, starts one. Callers and the unloader share one
 * mutex and condition variable in LoadState, so a new lease or a changed idle time wakes the
 * waiting thread.
 */
#include "utils/curl_library.hpp"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "utils/thread.hpp"
#include "log/log.hpp"

namespace agent::utils {

namespace {

// Never destroyed: the unloading thread may still wait on it while the process exits.
struct LoadState {
  std::mutex mu;
  std::condition_variable changed;
  void* handle = nullptr;
  CurlLibrary lib{};
  int leases = 0;
  std::uint64_t uses = 0;  // grows with every lease, so a short use restarts the idle wait
  bool unloaderRunning = false;
  std::chrono::milliseconds idleUnload{std::chrono::minutes(2)};
};

LoadState& State() {
  static auto* state = new LoadState;
  return *state;
}

template <typename T>
bool Bind(void* handle, const char* name, T& into) {
  // dlsym gives a null pointer for a missing symbol, which becomes false here; the && chain in
  // Load stops at the first false.
  into = reinterpret_cast<T>(dlsym(handle, name));
  return into != nullptr;
}

// Called with the lock held.
Error Load(LoadState& s) {
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Error(std::string("load libcurl: ") + dlerror());
  CurlLibrary& lib = s.lib;
  bool ok = Bind(h, "curl_global_init", lib.global_init) && Bind(h, "curl_global_cleanup", lib.global_cleanup) &&
            Bind(h, "curl_easy_init", lib.easy_init) && Bind(h, "curl_easy_setopt", lib.easy_setopt) &&
            Bind(h, "curl_easy_perform", lib.easy_perform) && Bind(h, "curl_easy_getinfo", lib.easy_getinfo) &&
            Bind(h, "curl_easy_cleanup", lib.easy_cleanup) && Bind(h, "curl_easy_strerror", lib.easy_strerror) &&
            Bind(h, "curl_url", lib.url) && Bind(h, "curl_url_set", lib.url_set) &&
            Bind(h, "curl_url_get", lib.url_get) && Bind(h, "curl_url_cleanup", lib.url_cleanup) &&
            Bind(h, "curl_free", lib.free) && Bind(h, "curl_slist_append", lib.slist_append) &&
            Bind(h, "curl_slist_free_all", lib.slist_free_all);
  if (!ok) {
    dlclose(h);
    return Error("load libcurl: a function is missing");
  }
  // Initialisation runs only after every symbol is bound, so a failed bind never needs
  // global_cleanup.
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(h);
    return Error("libcurl: global initialisation failed");
  }
  // The handle is stored only on full success, so a failed Load leaves it null and the next Curl
  // tries again.
  s.handle = h;
  return {};
}

// Unloads the library once it has had no lease for the idle time; ends when it did.
void UnloadWhenIdle() {
  LoadState& s = State();
  std::unique_lock lock(s.mu);
  while (s.handle != nullptr) {
    if (s.leases > 0) {
      s.changed.wait(lock);
      continue;
    }
    // Because the use count is copied here, the wait can tell that a lease came and went during
    // the idle time: with seen at 5, a lease taken and released makes uses 6, the predicate turns
    // true, and the idle wait starts over.
    std::uint64_t seen = s.uses;
    // wait_for returns the predicate's value, so false means the whole idle time passed with no
    // lease and no new use.
    if (s.changed.wait_for(lock, s.idleUnload, [&] { return s.leases > 0 || s.uses != seen; })) continue;
    s.lib.global_cleanup();
    dlclose(s.handle);
    s.handle = nullptr;
    log::Debug("libcurl unloaded after", s.idleUnload.count(), "ms without a request");
  }
  // Cleared under the lock, so a lease that ends after this point starts a fresh unloader.
  s.unloaderRunning = false;
}

}  // namespace

CurlLease::~CurlLease() {
  if (lib_ == nullptr) return;
  LoadState& s = State();
  std::lock_guard lock(s.mu);
  // Only one unloader runs at a time; it is started only when the last lease ends.
  if (--s.leases == 0 && !s.unloaderRunning) {
    s.unloaderRunning = true;
    std::thread([] {
      NameThisThread("curl-unload");
      UnloadWhenIdle();
    }).detach();
  }
  // Wakes an unloader that is waiting for the lease count to reach zero.
  s.changed.notify_all();
}

Result<CurlLease> Curl() {
  LoadState& s = State();
  std::lock_guard lock(s.mu);
  if (s.handle == nullptr) {
    // A failed load takes no lease and leaves the counters unchanged, so the next call retries the
    // load.
    if (Error e = Load(s)) return Fail(e);
  }
  ++s.leases;
  ++s.uses;
  // Wakes a running unloader so that its idle wait starts over.
  s.changed.notify_all();
  return CurlLease(&s.lib);
}

void SetCurlIdleUnload(std::chrono::milliseconds after) {
  LoadState& s = State();
  std::lock_guard lock(s.mu);
  s.idleUnload = after;
  // The unloader is woken to check again; the new value takes effect from its next wait_for.
  s.changed.notify_all();
}

}  // namespace agent::utils
