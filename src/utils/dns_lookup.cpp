/*
 * Resolves one name through a chosen DNS server with c-ares, driving the query on the calling
 * thread by polling the library's sockets. The answer is then rebuilt through the supplied numeric
 * getaddrinfo. OnAnswer collects the addresses as text into an Answer on the stack, and ToEai maps
 * a c-ares status to a getaddrinfo code. Each call creates and destroys its own channel, so only
 * the library-wide initialisation is shared between calls.
 */
#include "utils/dns_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace agent::utils {

namespace {

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// Runs inside ares_process_fd on the calling thread, so Answer needs no lock; done is set whatever
// the status, and that ends the poll loop in LookupThrough.
void OnAnswer(void* arg, int status, int, struct ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
      char text[INET6_ADDRSTRLEN] = {0};
      // Each node's address is turned back into text so that the numeric lookup below can rebuild
      // it with the caller's service and hints.
      const void* addr = n->ai_family == AF_INET6
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr);
      if (inet_ntop(n->ai_family, addr, text, sizeof text) != nullptr) answer->addresses.emplace_back(text);
    }
  }
  // The c-ares list is freed here, since only the text copies outlive the callback.
  if (result != nullptr) ares_freeaddrinfo(result);
}

// Not-found answers become EAI_NONAME; timeouts, refusals and server failures become EAI_AGAIN;
// anything not listed becomes EAI_FAIL.
int ToEai(int aresStatus) {
  switch (aresStatus) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return EAI_NONAME;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return EAI_AGAIN;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    default:
      return EAI_FAIL;
  }
}

}  // namespace

int LookupThrough(const std::string& server, const char* node, const char* service, const struct addrinfo* hints,
                  struct addrinfo** res, GetaddrinfoFn numeric) {
  static std::once_flag once;
  // ares_library_init must run before any channel exists; call_once runs it a single time, even
  // when first lookups happen concurrently.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  ares_options opts{};
  opts.timeout = 2000;  // ms per try, as the system resolver's default
  opts.tries = 3;
  opts.lookups = const_cast<char*>("fb");  // the hosts file, then DNS
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) != ARES_SUCCESS)
    return EAI_SYSTEM;
  // A malformed server string fails before any query is sent, and the channel is destroyed on this
  // path.
  if (ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return EAI_FAIL;
  }
  ares_addrinfo_hints ah{};
  ah.ai_family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
  ah.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
  ah.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
  Answer answer;
  // No service is passed, so only the name is resolved; the port is attached later by the numeric
  // lookup.
  ares_getaddrinfo(channel, node, nullptr, &ah, OnAnswer, &answer);
  while (!answer.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back({socks[i], ev, 0});
    }
    timeval tv{};
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    // A timeout of 1 s and 500000 µs becomes 1000 + 500 = 1500 ms; when c-ares gives no timeout,
    // the poll waits one second.
    int ms = wait != nullptr ? static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) : 1000;
    ::poll(fds.data(), fds.size(), ms);
    // One pass over every socket: ready ones are read, and time-outs are applied.
    for (const auto& p : fds) {
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    // With no sockets open, this call still lets c-ares apply its time-outs and retries, so the
    // loop can reach done.
    if (fds.empty()) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  ares_destroy(channel);
  // The channel is already destroyed here, so every return after the query releases it.
  if (answer.status != ARES_SUCCESS) return ToEai(answer.status);
  if (answer.addresses.empty()) return EAI_NONAME;

  addrinfo numericHints{};
  if (hints != nullptr) numericHints = *hints;
  // AI_NUMERICHOST stops the C library from doing a lookup of its own; the canonical-name and
  // address-config flags are dropped for this pass, and the pointer fields are cleared so that
  // none from the caller's hints is passed on.
  numericHints.ai_flags = (numericHints.ai_flags & ~(AI_CANONNAME | AI_ADDRCONFIG)) | AI_NUMERICHOST;
  numericHints.ai_canonname = nullptr;
  numericHints.ai_addr = nullptr;
  numericHints.ai_next = nullptr;
  addrinfo* head = nullptr;
  // tail always points at the null ai_next at the end of the list so far, so each numeric result
  // is appended in answer order, even when it holds several nodes, such as one per socket type.
  addrinfo** tail = &head;
  // When every address fails the numeric pass, the caller receives the error of the last one.
  int lastErr = EAI_NONAME;
  for (const auto& a : answer.addresses) {
    addrinfo* one = nullptr;
    int rc = numeric(a.c_str(), service, &numericHints, &one);
    if (rc != 0) {
      lastErr = rc;
      continue;
    }
    *tail = one;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  if (head == nullptr) return lastErr;
  *res = head;
  // Addresses that failed the numeric pass are dropped; one success is enough to return 0.
  return 0;
}

}  // namespace agent::utils
