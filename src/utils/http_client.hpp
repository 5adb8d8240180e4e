// HTTP and HTTPS requests (cpp-httplib over OpenSSL): a fresh connection per request, the agent's
// user-agent text, at most 10 redirects, proxies from the environment, and a stall limit so
// a dead peer never holds its caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace agent::utils {

// Long enough for a large package on a poor mobile link that pauses, short enough that a
// vanished peer frees the task within minutes.
inline constexpr std::chrono::seconds kStallLimit{120};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty
  std::chrono::seconds total{0};     // limit of the whole exchange; 0: none
  std::string caFile;                // PEM trusted instead of the system roots, when set
  bool noProxy = false;              // straight to the host, whatever the environment says
  std::string unixSocket;            // talk HTTP over this socket instead (the container engine)
};

// Where a response body goes: `open` is called once the status is known to be 200 and
// returns the descriptor to write to (owned by the caller).
struct BodySink {
  std::function<Result<int>()> open;
  int fd = -1;
};

struct TransferOutcome {
  Error sendErr;  // the request could not be made or the transfer broke off
  Error sinkErr;  // opening or writing the destination failed
  long status = 0;
};

// Streams a 200 answer's body into the sink; other answers' bodies are not kept.
TransferOutcome TransferToSink(const HttpRequest& request, BodySink& sink);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Any answer with its body in memory (at most maxBody bytes, else an error).
Result<HttpResponse> HttpFetch(const HttpRequest& request, std::size_t maxBody = 4 * 1024 * 1024);

}  // namespace agent::utils
