#include "utils/http_client.hpp"

#include <cerrno>
#include <memory>

#include "log/write_all.hpp"
#include "utils/curl_library.hpp"
#include "utils/download_settings.hpp"
#include "utils/downloads.hpp"
#include "utils/text.hpp"

namespace agent::utils {

namespace {

struct Exchange {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  // Streaming to a sink: only 200 answers are written.
  BodySink* sink = nullptr;
  bool refused = false;
  // Collecting in memory.
  std::string* memory = nullptr;
  std::size_t maxBody = 0;
  Error writeErr;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (x->memory != nullptr) {
    if (x->memory->size() + n > x->maxBody) {
      x->writeErr = Error("http: answer larger than " + std::to_string(x->maxBody) + " bytes", EFBIG);
      return 0;
    }
    x->memory->append(data, n);
    return n;
  }
  if (x->sink->fd < 0) {
    long status = 0;
    x->curl->easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      x->refused = true;
      return 0;
    }
    auto fd = x->sink->open();
    if (!fd) {
      x->writeErr = fd.error();
      return 0;
    }
    x->sink->fd = *fd;
  }
  if (!log::WriteAll(x->sink->fd, std::string_view(data, n))) {
    x->writeErr = Error::FromErrno("write");
    return 0;
  }
  return n;
}

TransferOutcome Perform(const HttpRequest& request, Exchange& x) {
  TransferOutcome out;
  auto lib = Curl();
  if (!lib) {
    out.sendErr = lib.error();
    return out;
  }
  const CurlLibrary& c = **lib;
  // Errors read like "Get \"https://host/x\": reason".
  const std::string verb = request.method.substr(0, 1) + ToLower(request.method.substr(1));
  const std::string& url = request.url;
  std::unique_ptr<CURL, void (*)(CURL*)> h(c.easy_init(), c.easy_cleanup);
  if (!h) {
    out.sendErr = Error(verb + " \"" + url + "\": cannot create a request");
    return out;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, c.slist_free_all);
  for (const auto& hdr : request.headers) headers.reset(c.slist_append(headers.release(), hdr.c_str()));
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string agent = UserAgent();
  x.curl = &c;
  x.handle = h.get();
  c.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  if (request.method == "GET") {
    c.easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  } else {
    c.easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    c.easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.c_str());
    c.easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  if (headers) c.easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  if (!request.caFile.empty()) c.easy_setopt(h.get(), CURLOPT_CAINFO, request.caFile.c_str());
  if (request.noProxy) c.easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  if (!request.unixSocket.empty()) c.easy_setopt(h.get(), CURLOPT_UNIX_SOCKET_PATH, request.unixSocket.c_str());
  c.easy_setopt(h.get(), CURLOPT_USERAGENT, agent.c_str());
  c.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h.get(), CURLOPT_WRITEDATA, &x);
  c.easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 60L);
  c.easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStallLimit.count()));
  c.easy_setopt(h.get(), CURLOPT_BUFFERSIZE, 128L * 1024);
  if (request.total.count() > 0) c.easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(request.total.count()));

  CURLcode rc = c.easy_perform(h.get());
  c.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (x.writeErr) {
    out.sinkErr = x.writeErr;
  } else if (!x.refused && rc != CURLE_OK) {
    out.sendErr = Error(verb + " \"" + url + "\": " + (errbuf[0] ? errbuf : c.easy_strerror(rc)));
  }
  return out;
}

}  // namespace

TransferOutcome TransferToSink(const HttpRequest& request, BodySink& sink) {
  Exchange x;
  x.sink = &sink;
  TransferOutcome out = Perform(request, x);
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
  if (out.sendErr) return Fail(out.sendErr);
  if (out.sinkErr) return Fail(out.sinkErr);
  response.status = out.status;
  return response;
}

}  // namespace agent::utils
