/*
 * Runs one HTTP exchange per call with cpp-httplib and follows redirects itself. Perform loops
 * over hops. Each hop parses the current URL, builds a fresh client through ClientFor (transport,
 * proxy and timeouts) and headers through HeadersOf. It then sends with callbacks into an
 * Exchange, which decides for each answer whether the body is dropped, collected in memory or
 * streamed to a BodySink. The Exchange and its deadline are shared by all hops. TransferToSink and
 * HttpFetch differ only in how they prepare the Exchange and read its outcome.
 */
#include "utils/http_client.hpp"

#include <httplib.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "log/write_all.hpp"
#include "utils/download_settings.hpp"
#include "utils/http_proxy.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace agent::utils {

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kConnectLimit{60};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where one exchange's answer goes.
struct Exchange {
  // Streaming to a sink: only 200 answers are written.
  BodySink* sink = nullptr;
  // Set when a final answer other than 200 aborts the transfer in sink mode; Perform then returns
  // the status without an error.
  bool refused = false;
  // Collecting in memory.
  std::string* memory = nullptr;
  std::size_t maxBody = 0;
  // A size-limit, open or write failure from the callbacks, reported as the sink error.
  Error writeErr;
  // A limit on the whole exchange, checked as data arrives.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timedOut = false;

  int status = 0;
  std::string location;

  bool OnHead(const httplib::Response& r) {
    status = r.status;
    // A redirect status without a Location header counts as a final answer.
    location = IsRedirect(r.status) ? r.get_header_value("Location") : "";
    if (!location.empty()) return true;  // its body is dropped
    if (sink != nullptr && status != 200) {
      refused = true;
      // Returning false stops the library before the body, so nothing is opened or written.
      return false;
    }
    return true;
  }

  bool OnData(const char* data, std::size_t n) {
    // The whole-exchange deadline is only checked when data arrives; a peer that sends nothing is
    // ended by the read timeout instead.
    if (std::chrono::steady_clock::now() > deadline) {
      timedOut = true;
      return false;
    }
    if (!location.empty()) return true;
    if (memory != nullptr) {
      // Checked before appending: with maxBody at 4 MiB, a body of exactly 4 MiB fits and one more
      // byte fails with EFBIG.
      if (memory->size() + n > maxBody) {
        writeErr = Error("http: answer larger than " + std::to_string(maxBody) + " bytes", EFBIG);
        return false;
      }
      memory->append(data, n);
      return true;
    }
    // The destination is opened lazily, on the first body byte of a 200 answer.
    if (sink->fd < 0) {
      auto fd = sink->open();
      if (!fd) {
        writeErr = fd.error();
        return false;
      }
      sink->fd = *fd;
    }
    // The library hands over a few KiB at a time: gathered, a large download takes far
    // fewer writes.
    pending.append(data, n);
    return pending.size() < kWriteChunk || Flush();
  }

  bool Flush() {
    if (pending.empty() || sink == nullptr || sink->fd < 0) return true;
    const bool ok = log::WriteAll(sink->fd, pending);
    // Cleared even on failure; writeErr then ends the exchange.
    pending.clear();
    if (!ok) writeErr = Error::FromErrno("write");
    return ok;
  }

  static constexpr std::size_t kWriteChunk = 128 * 1024;
  std::string pending;
};

httplib::Headers HeadersOf(const HttpRequest& request, const Url& url) {
  httplib::Headers headers;
  auto has = [&](const char* name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
  };
  for (const std::string& line : request.headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Spaces and tabs after the colon are dropped, so "Accept: text/plain" gives "text/plain";
    // lines without a colon are skipped.
    value.erase(0, value.find_first_not_of(" \t"));
    headers.emplace(line.substr(0, colon), value);
  }
  // Defaults are added only when the caller's headers lack them, compared without regard to case;
  // over a Unix socket the Host is "localhost".
  if (!has("Host")) headers.emplace("Host", request.unixSocket.empty() ? url.Authority() : "localhost");
  if (!has("User-Agent")) headers.emplace("User-Agent", UserAgent());
  // Bodies as they are stored: a checksum is of the file, not of a compressed transfer.
  if (!has("Accept-Encoding")) headers.emplace("Accept-Encoding", "identity");
  if (!has("Accept")) headers.emplace("Accept", "*/*");
  if (!request.body.empty() && !has("Content-Type"))
    headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  return headers;
}

std::unique_ptr<httplib::ClientImpl> ClientFor(const HttpRequest& request, const Url& url, Error& err) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (!request.unixSocket.empty()) {
    // The socket path is passed as the host, and AF_UNIX makes the library treat it as a socket
    // path.
    client = std::make_unique<httplib::ClientImpl>(request.unixSocket, 80);
    client->set_address_family(AF_UNIX);
  } else if (url.scheme == "https") {
    auto tls = std::make_unique<httplib::SSLClient>(url.host, url.port);
    if (!request.caFile.empty()) tls->set_ca_cert_path(request.caFile);
    tls->enable_server_certificate_verification(true);
    client = std::move(tls);
  } else if (url.scheme == "http") {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  } else {
    err = Error("unsupported protocol \"" + url.scheme + "\"");
    return nullptr;
  }
  if (request.unixSocket.empty() && !request.noProxy) {
    if (auto proxy = ProxyFor(url)) {
      client->set_proxy(proxy->host, proxy->port);
      if (!proxy->userinfo.empty()) {
        // The user info splits at its first colon; without a colon the password is empty.
        const auto colon = proxy->userinfo.find(':');
        client->set_proxy_basic_auth(proxy->userinfo.substr(0, colon),
                                     colon == std::string::npos ? "" : proxy->userinfo.substr(colon + 1));
      }
    }
  }
  // A dead peer frees its caller after the stall limit; a whole-exchange limit caps both.
  auto stall = std::chrono::duration_cast<std::chrono::seconds>(kStallLimit);
  auto connect = kConnectLimit;
  // With a total of 30 s, the connect and stall limits both drop to 30 s; with a total of 0 they
  // stay at 60 s and 120 s.
  if (request.total.count() > 0) {
    stall = std::min(stall, request.total);
    connect = std::min(connect, request.total);
  }
  client->set_connection_timeout(connect);
  client->set_read_timeout(stall);
  client->set_write_timeout(stall);
  // No keep-alive: each hop and each request uses a new connection.
  client->set_keep_alive(false);
  client->set_follow_location(false);  // followed here, with the limit and the rules below
  return client;
}

std::string Reason(httplib::Error err, httplib::ClientImpl& client, const Url& url) {
  std::string reason;
  switch (err) {
    case httplib::Error::Connection: reason = "cannot connect to " + url.Authority(); break;
    case httplib::Error::ConnectionTimeout: reason = "connecting to " + url.Authority() + " timed out"; break;
    case httplib::Error::Read: reason = "the answer broke off or stalled"; break;
    case httplib::Error::Write: reason = "the request could not be sent"; break;
    case httplib::Error::SSLConnection: reason = "TLS handshake with " + url.Authority() + " failed"; break;
    case httplib::Error::SSLLoadingCerts: reason = "cannot read the trusted roots"; break;
    case httplib::Error::SSLServerVerification: reason = "certificate not trusted"; break;
    default: reason = httplib::to_string(err); break;
  }
  if (err == httplib::Error::SSLServerVerification) {
    if (auto* tls = dynamic_cast<httplib::SSLClient*>(&client)) {
      const long code = tls->get_openssl_verify_result();
      // A verification failure with an OK chain result means the chain was accepted but the host
      // name did not match.
      if (code != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(code));
      else reason += ": certificate not made out to " + url.host;
    }
  }
  return reason;
}

TransferOutcome Perform(const HttpRequest& request, Exchange& x) {
  TransferOutcome out;
  // Errors read like "Get \"https://host/x\": reason".
  const std::string verb = request.method.substr(0, 1) + ToLower(request.method.substr(1));
  const std::string& firstUrl = request.url;
  auto fail = [&](const std::string& reason) {
    out.sendErr = Error(verb + " \"" + firstUrl + "\": " + reason);
    return out;
  };
  // One deadline, set before the first hop, covers every redirect.
  if (request.total.count() > 0) x.deadline = std::chrono::steady_clock::now() + request.total;

  std::string method = request.method;
  std::string body = request.body;
  std::string current = request.url;
  for (int hop = 0;; ++hop) {
    auto url = ParseUrl(current);
    if (!url) return fail(url.error().Text());
    Error clientErr;
    auto client = ClientFor(request, *url, clientErr);
    if (!client) return fail(clientErr.Text());

    httplib::Request req;
    req.method = method;
    req.path = url->target;
    req.headers = HeadersOf(request, *url);
    req.body = body;
    req.response_handler = [&x](const httplib::Response& r) { return x.OnHead(r); };
    req.content_receiver = [&x](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      return x.OnData(data, n);
    };
    // Each hop starts with an empty in-memory body.
    if (x.memory != nullptr) x.memory->clear();
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    const bool sent = client->send(req, res, err);
    // Writes what is still gathered below the 128 KiB chunk size.
    x.Flush();
    out.status = x.status;
    // These checks come before `sent` because a sink error, a refusal or the deadline each abort
    // the transfer and make send fail, and their own outcome must be the one reported.
    if (x.writeErr) {
      out.sinkErr = x.writeErr;
      return out;
    }
    if (x.refused) return out;
    if (x.timedOut) return fail("operation timed out after " + std::to_string(request.total.count()) + " seconds");
    if (!sent) return fail(Reason(err, *client, *url));
    // An empty location means a final answer; requests over a Unix socket never follow redirects.
    if (x.location.empty() || !request.unixSocket.empty()) return out;
    // Hop 0 is the first request, so ten redirects are followed and an eleventh fails.
    if (hop == kMaxRedirects) return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    current = ResolveLocation(*url, x.location);
    // As browsers do: a 303, or a 301/302 after a POST, is followed by a GET without the body.
    if (x.status == 303 || ((x.status == 301 || x.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
  }
}

}  // namespace

TransferOutcome TransferToSink(const HttpRequest& request, BodySink& sink) {
  Exchange x;
  x.sink = &sink;
  TransferOutcome out = Perform(request, x);
  // A 200 answer with an empty body never reaches OnData, so the sink was never opened.
  if (!out.sendErr && !out.sinkErr && out.status == 200 && sink.fd < 0) {
    // An empty body: the destination still has to exist.
    auto fd = sink.open();
    if (fd)
      sink.fd = *fd;
    else
      out.sinkErr = fd.error();
  }
  return out;
}

Result<HttpResponse> HttpFetch(const HttpRequest& request, std::size_t maxBody) {
  HttpResponse response;
  Exchange x;
  x.memory = &response.body;
  x.maxBody = maxBody;
  TransferOutcome out = Perform(request, x);
  // A send error wins over a sink error; any status, not just 200, is returned with its body.
  if (out.sendErr) return Fail(out.sendErr);
  if (out.sinkErr) return Fail(out.sinkErr);
  response.status = out.status;
  return response;
}

}  // namespace agent::utils
