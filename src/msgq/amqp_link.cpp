/*
 * Dials an AMQP broker over TCP or TLS with rabbitmq-c, logs in, opens channel 1 and starts a
 * reader thread that does all the reading from the socket. Calls from other threads (declare,
 * bind, publish, consume, ack, close) and the reader share the one connection under mu_, while the
 * reader waits in poll on the socket and an eventfd without holding that lock. Deliveries go into
 * one bounded queue that the first Consume creates. When the broker or the network ends the link,
 * the OnClose handler is told once, unless Close has set stop_ first. Close wakes and joins the
 * reader before it sends the channel and connection close methods.
 */
#include "msgq/amqp_link.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "utils/thread.hpp"
#include "log/log.hpp"

namespace agent::msgq {

namespace {

// Every call uses this one channel; Dial opens it right after login.
constexpr amqp_channel_t kChannel = 1;

// Copies exactly len bytes, so the broker's data needs no terminating zero and embedded zeros are
// kept.
std::string BytesText(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Turns a reply into error text: empty for a normal reply, the library's message for a library
// error, and for a broker's connection or channel close the form Exception (<code>) Reason:
// "<text>".
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" + BytesText(m->reply_text) + "\"";
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return "Exception (" + std::to_string(m->reply_code) + ") Reason: \"" + BytesText(m->reply_text) + "\"";
      }
      return "server exception";
  }
  return "unknown reply";
}

// The name the broker's certificate must carry: an address literal is compared with the
// certificate's IP names, a host name with its DNS names.
bool ExpectBrokerName(SSL_CTX* ctx, const std::string& host) {
  // Sets the expected name on the context's own verification parameters, so SSL objects made from
  // this context check it during chain verification.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // A 16-byte in6_addr is large enough for either family, so one buffer serves both probes; only
  // the return values matter.
  in6_addr probe{};
  bool literal = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (literal) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // Refuses partial wildcards such as w*.example.com; a full left-most label wildcard like
  // *.example.com can still match a.example.com.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// Verifies the broker's chain as OpenSSL would and keeps the outcome for the error text.
int RecordVerification(X509_STORE_CTX* store, void* result) {
  // X509_verify_cert is the check OpenSSL runs by default, so the handshake behaves as usual while
  // the outcome is recorded.
  int ok = X509_verify_cert(store);
  // result is the link's verifyResult_ registered in Dial: X509_V_OK on success, otherwise the
  // store's error code.
  static_cast<std::atomic<long>*>(result)->store(ok > 0 ? X509_V_OK : X509_STORE_CTX_get_error(store));
  // Returning ok unchanged makes the handshake fail exactly when verification fails.
  return ok;
}

}  // namespace

// Any failure returns before the reader starts; the partly built link is then released, and in its
// destructor Close finds no reader and open_ false, so only the connection state is freed.
utils::Result<std::shared_ptr<AmqpLink>> AmqpLink::Dial(const AmqpEndpoint& ep) {
  // Plain new because the constructor is private; a shared_ptr owns the link from the start so
  // that weak_from_this works for deliveries.
  std::shared_ptr<AmqpLink> link(new AmqpLink());
  link->conn_ = amqp_new_connection();
  amqp_socket_t* socket = ep.tls ? amqp_ssl_socket_new(link->conn_) : amqp_tcp_socket_new(link->conn_);
  if (socket == nullptr) return utils::Fail(utils::Error("amqp: cannot create a socket"));
  if (ep.tls) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    // rabbitmq-c compares DNS names only; OpenSSL checks the broker's name (or address,
    // against the certificate's IP names) during the chain verification instead.
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    // Without the name set, any certificate with a trusted chain would pass, because rabbitmq-c's
    // own name check is turned off above.
    if (ctx == nullptr || !ExpectBrokerName(ctx, ep.host))
      return utils::Fail(utils::Error("amqp: cannot set the broker's name " + ep.host + " for TLS"));
    // Routes chain verification through RecordVerification so that a failed open can say why; the
    // pointer stays valid as long as the link that owns conn_.
    SSL_CTX_set_cert_verify_callback(ctx, RecordVerification, &link->verifyResult_);
    // An unreadable root, client certificate or key is only logged; the dial goes on and the
    // handshake decides.
    if (!ep.caFile.empty() && amqp_ssl_socket_set_cacert(socket, ep.caFile.c_str()) != AMQP_STATUS_OK)
      log::Error("amqp: cannot read the trusted root", ep.caFile);
    if (!ep.certFile.empty() &&
        amqp_ssl_socket_set_key(socket, ep.certFile.c_str(), ep.keyFile.c_str()) != AMQP_STATUS_OK)
      log::Error("amqp: cannot use the client certificate", ep.certFile, "with the key", ep.keyFile);
  }

  // The open waits at most 30 seconds.
  timeval timeout{30, 0};
  int rc = amqp_socket_open_noblock(socket, ep.host.c_str(), ep.port, &timeout);
  if (rc != AMQP_STATUS_OK) {
    std::string detail = amqp_error_string2(rc);
    // Stays 0 unless TLS verification names a cause that callers act on.
    int code = 0;
    if (rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED ||
        rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED || rc == AMQP_STATUS_SSL_CONNECTION_FAILED) {
      // Name what TLS objected to: an untrusted chain and a certificate made out to another
      // name are told apart, since only the first can be mended by a recovery.
      long verified = link->verifyResult_.load();
      // A value other than X509_V_OK means verification ran and failed; X509_V_OK here means the
      // handshake failed for some other reason.
      if (verified != X509_V_OK) {
        detail += std::string(": tls: ") + X509_verify_cert_error_string(verified);
        // E.g. X509_V_ERR_HOSTNAME_MISMATCH gives kBrokerNameMismatch, while
        // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY gives kBrokerCertificateUntrusted.
        bool wrongName = verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH;
        detail += wrongName ? " (certificate made out to another name)" : " (certificate not trusted)";
        code = wrongName ? kBrokerNameMismatch : kBrokerCertificateUntrusted;
      } else {
        // With no verification error, the last queued OpenSSL error supplies the reason, or a
        // generic text when the queue is empty.
        unsigned long err = ERR_peek_last_error();
        const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
        detail += std::string(": tls: ") + (reason != nullptr ? reason : "handshake failed");
      }
      // Empties this thread's OpenSSL error queue so that a later TLS call on the thread does not
      // take this failure as its own.
      ERR_clear_error();
    }
    // E.g. dial tcp host:5671: <library text>: tls: <reason> (certificate not trusted), carrying
    // kBrokerCertificateUntrusted as its code.
    return utils::Fail(utils::Error("dial tcp " + ep.host + ":" + std::to_string(ep.port) + ": " + detail, code));
  }
  // Logs in to vhost "/" with channel_max 0, 128 KiB frames and the endpoint's heartbeat interval,
  // using PLAIN credentials.
  amqp_rpc_reply_t login = amqp_login(link->conn_, "/", 0, 131072, ep.heartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                      ep.user.c_str(), ep.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return utils::Fail(utils::Error("amqp login: " + ReplyText(login)));
  // The result is not checked here; RpcError reads the reply of this last RPC from the connection.
  amqp_channel_open(link->conn_, kChannel);
  if (utils::Error e = link->RpcError("channel open")) return utils::Fail(e);
  // fd_ is what the reader polls for incoming bytes.
  link->fd_ = amqp_get_sockfd(link->conn_);
  // Lets Close wake the reader out of poll; non-blocking, so a write never stalls on the counter.
  link->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set before the reader starts, so the reader and callers see an open link from the first pass
  // on.
  link->open_ = true;
  // The thread holds a raw pointer, not a shared_ptr, so it does not keep the link alive; Close
  // joins it before the object goes away, unless Close runs on the reader itself.
  link->reader_ = std::thread([raw = link.get()] {
    utils::NameThisThread("amqp-reader");
    raw->ReadLoop();
  });
  return link;
}

// Close runs first so that the reader is joined before it can touch conn_ or wakeFd_ after they
// are freed.
AmqpLink::~AmqpLink() {
  Close();
  if (conn_ != nullptr) amqp_destroy_connection(conn_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Taken under mu_ because HandleClosed copies the handler under the same lock on the reader
// thread.
void AmqpLink::OnClose(CloseHandler handler) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(handler);
}

// Reads the reply of the last synchronous call on conn_, so it must follow that call with no other
// use of conn_ in between. A broker or library exception marks the link closed, so later calls
// fail at once with the not-open error.
utils::Error AmqpLink::RpcError(const std::string& what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return utils::Error();
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION || r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) open_ = false;
  return utils::Error(what + ": " + ReplyText(r));
}

utils::Error AmqpLink::DeclareQueue(const std::string& queue) {
  std::lock_guard lock(mu_);
  if (!open_) return utils::Error("amqp: channel/connection is not open");
  // Flags after the name: passive 0, durable 1, exclusive 0, auto-delete 0. Redeclaring an
  // existing queue with other flags makes the broker close the channel, which RpcError reports and
  // records.
  amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
  return RpcError("queue declare");
}

utils::Error AmqpLink::DeclareExchange(const std::string& exchange, const std::string& kind) {
  std::lock_guard lock(mu_);
  if (!open_) return utils::Error("amqp: channel/connection is not open");
  // Flags after the kind: passive 0, durable 1, auto-delete 0, internal 0.
  amqp_exchange_declare(conn_, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(kind.c_str()), 0,
                        1, 0, 0, amqp_empty_table);
  return RpcError("exchange declare");
}

utils::Error AmqpLink::BindQueue(const std::string& queue, const std::string& exchange, const std::string& key) {
  std::lock_guard lock(mu_);
  if (!open_) return utils::Error("amqp: channel/connection is not open");
  amqp_queue_bind(conn_, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  return RpcError("queue bind");
}

utils::Error AmqpLink::Publish(const std::string& exchange, const std::string& key, const std::string& body,
                               const std::string& messageId) {
  std::lock_guard lock(mu_);
  if (!open_) return utils::Error("amqp: channel/connection is not open");
  // Zero-initialised, so only the three flagged properties are sent.
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
  props.content_type = amqp_cstring_bytes("Text/plain");
  props.content_encoding = amqp_cstring_bytes("utf-8");
  // The amqp_bytes_t values borrow the caller's strings, which live for the whole call.
  props.message_id = amqp_cstring_bytes(messageId.c_str());
  // The body is sent by size, so it may hold any bytes, zeros included; the const_cast only fits
  // the library's field type.
  amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};
  // mandatory and immediate are both 0, so the broker drops a message it cannot route without
  // telling the sender.
  int rc = amqp_basic_publish(conn_, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                              0, 0, &props, payload);
  if (rc != AMQP_STATUS_OK) {
    // Any publish failure is treated as a broken connection; later calls get the not-open error.
    open_ = false;
    return utils::Error(std::string("amqp publish: ") + amqp_error_string2(rc));
  }
  return utils::Error();
}

utils::Result<std::shared_ptr<utils::Chan<Delivery>>> AmqpLink::Consume(const std::string& queue) {
  std::lock_guard lock(mu_);
  if (!open_) return utils::Fail(utils::Error("amqp: channel/connection is not open"));
  // An empty consumer tag lets the broker choose one; no-local 0, no-ack 0 (so each delivery waits
  // for Ack), exclusive 0.
  amqp_basic_consume(conn_, kChannel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (utils::Error e = RpcError("basic consume")) return utils::Fail(e);
  // consumersMu_ is taken inside mu_, the same order the reader uses, so the two cannot deadlock
  // each other.
  std::lock_guard consumersLock(consumersMu_);
  // Later Consume calls return the same queue, so deliveries from several consumed queues arrive
  // mixed on it; it holds up to 1024 deliveries.
  if (!deliveries_) deliveries_ = std::make_shared<utils::Chan<Delivery>>(1024);
  return deliveries_;
}

utils::Error AmqpLink::Ack(const Delivery& delivery) {
  // A delivery tag means something only on the channel that delivered it; a delivery whose link
  // has been replaced or freed points elsewhere or nowhere and is refused without touching conn_.
  if (delivery.link.lock().get() != this) return utils::Error("amqp ack: the delivery came on an earlier channel");
  std::lock_guard lock(mu_);
  if (!open_) return utils::Error("amqp ack: channel/connection is not open");
  // Acknowledges only this tag (multiple is 0); a failure is returned but does not mark the link
  // closed.
  int rc = amqp_basic_ack(conn_, kChannel, delivery.deliveryTag, 0);
  return rc == AMQP_STATUS_OK ? utils::Error() : utils::Error(std::string("amqp ack: ") + amqp_error_string2(rc));
}

// The order matters: stop_ first, so the reader reports nothing; the delivery queue closed, so a
// reader blocked in Put returns; the eventfd written, so poll returns; the reader joined before
// mu_ is taken, since the reader itself takes mu_; only then the handler is dropped and, if still
// open, channel and connection are closed. A second call finds open_ false and returns no error.
utils::Error AmqpLink::Close() {
  stop_ = true;  // from here on, the end of the link is not reported
  {
    std::lock_guard consumersLock(consumersMu_);
    if (deliveries_) deliveries_->Close();  // frees a reader waiting on a full queue
  }
  // Writing 1 makes the eventfd readable for poll; the write's result is ignored, since a value
  // already pending wakes the reader just as well.
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Not joined when Close runs on the reader, e.g. from inside the close handler, because a thread
  // cannot join itself.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  std::lock_guard lock(mu_);
  onClose_ = nullptr;
  utils::Error err;
  // exchange lets only one caller send the close methods; if the link already ended, open_ is
  // false and nothing is sent.
  if (open_.exchange(false) && conn_ != nullptr) {
    amqp_rpc_reply_t r = amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) err = utils::Error("channel close: " + ReplyText(r));
    // An error here replaces one from the channel close, so the last failure is the one returned.
    r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) err = utils::Error("connection close: " + ReplyText(r));
  }
  return err;
}

// Runs on the reader thread once the link has ended. open_ goes false first so callers stop using
// conn_; the handler is copied under mu_ and called with no lock held, so it may call back into
// the link, Close included, without a deadlock.
void AmqpLink::HandleClosed(const std::string& scope, int code, const std::string& reason) {
  CloseHandler handler;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    if (stop_) return;  // an orderly Close: nothing to report
    handler = onClose_;
  }
  {
    std::lock_guard consumersLock(consumersMu_);
    // Closing the delivery queue tells the consumer that the link is gone.
    if (deliveries_) deliveries_->Close();
  }
  if (handler) handler(scope, code, reason);
}

void AmqpLink::ReadLoop() {
  // Awake for what arrives, for a stop, and at half the heartbeat so ours go out on time and
  // a silent broker is noticed; without heartbeats only for the first two.
  const int heartbeat = amqp_get_heartbeat(conn_);
  // E.g. a 10 s heartbeat gives a 5000 ms wait; -1 lets poll wait with no limit.
  const int idleWaitMs = heartbeat > 0 ? heartbeat * 500 : -1;
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The eventfd is never read back, so after Close writes to it every poll returns at once; the
    // stop_ check that follows ends the loop.
    int ready = ::poll(fds, 2, idleWaitMs);
    if (stop_) return;
    // EINTR goes on to a read pass; any other poll error ends the reader without calling
    // HandleClosed.
    if (ready < 0 && errno != EINTR) return;

    // The lock is held for the whole read pass so that no caller's RPC interleaves with frames
    // being read.
    std::unique_lock lock(mu_);
    // Read everything that is there; with nothing, this pass only keeps heartbeats going.
    for (;;) {
      // Lets the library free buffers from earlier frames once nothing still points into them.
      amqp_maybe_release_buffers(conn_);
      bool consuming;
      {
        std::lock_guard consumersLock(consumersMu_);
        consuming = deliveries_ != nullptr;
      }
      // A zero timeout makes each read return at once with a timeout when no complete frame is
      // available.
      timeval zero{0, 0};
      if (consuming) {
        amqp_envelope_t env;
        amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &zero, 0);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
          Delivery d;
          // Body and names are copied before the envelope is destroyed, because they point into
          // its memory.
          d.body = BytesText(env.message.body);
          d.routingKey = BytesText(env.routing_key);
          d.exchange = BytesText(env.exchange);
          if (env.message.properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG)
            d.messageId = BytesText(env.message.properties.message_id);
          d.deliveryTag = env.delivery_tag;
          d.redelivered = env.redelivered != 0;
          // Ties the delivery to this link so that Ack can refuse it on any later link.
          d.link = weak_from_this();
          amqp_destroy_envelope(&env);
          std::shared_ptr<utils::Chan<Delivery>> out;
          {
            std::lock_guard consumersLock(consumersMu_);
            out = deliveries_;
          }
          // TryPut first, so the usual case keeps the lock; if the link stopped while Put was
          // waiting, the reader ends.
          if (out && !out->TryPut(d)) {
            lock.unlock();  // a slow consumer must not stop heartbeats for long
            out->Put(std::move(d));
            lock.lock();
            if (stop_) return;
          }
          // Loops again at once, because more deliveries may already be buffered.
          continue;
        }
        // A timeout means nothing is left to read, so this pass is done.
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) break;
        // Unexpected state means a frame other than a delivery arrived, and it is read below; any
        // other error ends the link with scope connection and code 501.
        if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE)) {
          std::string reason = ReplyText(r);
          lock.unlock();
          HandleClosed("connection", 501, reason);
          return;
        }
      }
      // A frame that is not a delivery: a close from the broker, or something to ignore.
      amqp_frame_t frame;
      // Picks up the frame that stopped amqp_consume_message, or any frame at all when nothing is
      // consumed.
      int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        std::string reason = amqp_error_string2(rc);
        lock.unlock();
        HandleClosed("connection", 501, reason);
        return;
      }
      // Heartbeats and content frames are skipped.
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        int code = m->reply_code;
        std::string reason = BytesText(m->reply_text);
        amqp_channel_close_ok_t ok{};
        // Close-ok goes out before the close is reported, since AMQP requires the receiver of a
        // close to answer it.
        amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        lock.unlock();
        HandleClosed("channel", code, reason);
        return;
      }
      if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        int code = m->reply_code;
        std::string reason = BytesText(m->reply_text);
        amqp_connection_close_ok_t ok{};
        // Sent on channel 0, where connection methods travel.
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        lock.unlock();
        HandleClosed("connection", code, reason);
        return;
      }
    }
  }
}

}  // namespace agent::msgq
