#include "common/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/relay_address.h"
#include "common/system_trust.h"
#include "common/thread.h"
#include "common/tls_profile.h"

namespace velastro {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using clock = std::chrono::steady_clock;
using strandType = net::strand<net::io_context::executor_type>;

constexpr std::size_t messageMax = std::size_t{1} << 20;
constexpr std::size_t frameMax = 4096;
// After a close frame the teardown waits for the server's close_notify and
// TCP close; a silent server must not hold it for the whole silence limit.
constexpr auto teardownLimit = std::chrono::seconds(1);
constexpr auto defaultSilence = std::chrono::seconds(70);
// How long open() waits beyond its limit for the steps to notice the closed
// socket; only a name lookup that the system does not let go can take longer.
constexpr auto openGrace = std::chrono::seconds(1);

// Beast refuses close codes below 3000 that RFC 6455 does not define, but it
// echoes every code from 5000 up, which the standard does not define either.
// The guard follows the server's bytes (the 101 head, then frames, which a
// server sends unmasked) and turns such a code into 0 (high byte cleared), so
// Beast answers it with 1002 like any other bad code. It touches nothing but
// the first byte of a close frame's status code.
class closeCodeGuard {
 public:
  // Scans the `n` bytes just read into `buffers`; returns how many trailing
  // bytes the reader must hold back because the decision needs the byte after
  // them (0 or 1).
  template <class Buffers>
  std::size_t scan(const Buffers& buffers, std::size_t n) {
    const auto end = net::buffer_sequence_end(buffers);
    for (auto it = net::buffer_sequence_begin(buffers); n > 0 && it != end; ++it) {
      const net::mutable_buffer b = *it;
      auto* p = static_cast<std::uint8_t*>(b.data());
      const std::size_t len = std::min(n, b.size());
      for (std::size_t i = 0; i < len;) {
        const std::uint8_t* next = i + 1 < len ? p + i + 1 : n > len ? firstByte(std::next(it), end) : nullptr;
        const std::size_t used = step(p + i, len - i, next);
        if (used == 0) return 1;
        i += used;
      }
      n -= len;
    }
    return 0;
  }

  // The held byte went on without its successor (a read buffer of one byte,
  // which Beast does not use for control frames): let it pass unchanged.
  void release() {
    atCode_ = false;
    consumePayload(1);
  }

 private:
  enum class state { head, header, payload };

  template <class It>
  static const std::uint8_t* firstByte(It it, It end) {
    for (; it != end; ++it) {
      const net::mutable_buffer b = *it;
      if (b.size()) return static_cast<const std::uint8_t*>(b.data());
    }
    return nullptr;
  }

  // Consumes bytes at `p` (`left` of them in this piece, `next` the byte
  // after p[0] when it was read); returns how many, 0 to hold p[0] back.
  std::size_t step(std::uint8_t* p, std::size_t left, const std::uint8_t* next) {
    switch (st_) {
      case state::head:
        tail_ = (tail_ << 8) | *p;
        if (tail_ == 0x0D0A0D0A) st_ = state::header;
        return 1;
      case state::header:
        return headerByte(*p);
      case state::payload:
        break;
    }
    if (atCode_) {
      // 5000 is 0x1388: a high byte of 0x14 or more is always too big, 0x13
      // depends on the low byte.
      if (*p == 0x13 && !next) return 0;
      if (*p >= 0x14 || (*p == 0x13 && *next >= 0x88)) *p = 0;
      atCode_ = false;
      consumePayload(1);
      return 1;
    }
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, left));
    consumePayload(skip);
    return skip;
  }

  void consumePayload(std::uint64_t n) {
    payloadLeft_ -= n;
    if (payloadLeft_ == 0) st_ = state::header;
  }

  std::size_t headerByte(std::uint8_t byte) {
    hdr_[got_++] = byte;
    if (got_ == 2) {
      const int len7 = hdr_[1] & 0x7F;
      need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
    }
    if (got_ < need_) return 1;
    std::uint64_t len = hdr_[1] & 0x7F;
    if (len >= 126) {
      const std::size_t bytes = len == 126 ? 2 : 8;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | hdr_[2 + i];
    }
    const bool close = (hdr_[0] & 0x0F) == 0x8;
    const bool masked = (hdr_[1] & 0x80) != 0;
    atCode_ = close && !masked && len >= 2;
    payloadLeft_ = len;
    got_ = 0;
    need_ = 2;
    st_ = len == 0 ? state::header : state::payload;
    return 1;
  }

  state st_ = state::head;
  std::uint32_t tail_ = 0;
  std::uint8_t hdr_[14] = {};
  std::size_t got_ = 0;
  std::size_t need_ = 2;
  std::uint64_t payloadLeft_ = 0;
  bool atCode_ = false;  // the next payload byte is a close code's high byte
};

// The TLS layer under the WebSocket, a type of its own so that the teardown
// below is chosen for it and its reads pass the close-code guard.
class tlsStream : public ssl::stream<tcp::socket> {
 public:
  using base = ssl::stream<tcp::socket>;

  tlsStream(const strandType& ex, ssl::context& ctx) : base(ex, ctx), teardownTimer(ex) {}

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler);

  net::steady_timer teardownTimer;
  closeCodeGuard guard;
  std::optional<std::uint8_t> held;  // a byte the guard held back
};

template <class Handler, class Buffers>
class guardedRead : public beast::async_base<Handler, net::any_io_executor> {
 public:
  guardedRead(Handler&& h, tlsStream& s, const Buffers& b)
      : beast::async_base<Handler, net::any_io_executor>(std::move(h), s.get_executor()),
        s_(s),
        b_(b) {
    if (s_.held && net::buffer_size(b_) == 1) {
      *byteAt(0) = *s_.held;
      s_.held.reset();
      s_.guard.release();
      this->complete(false, beast::error_code{}, std::size_t{1});
      return;
    }
    if (s_.held) {
      // The held byte goes first, so the guard sees it with its successor.
      *byteAt(0) = *s_.held;
      s_.held.reset();
      offset_ = 1;
    }
    beast::buffers_suffix<Buffers> rest(b_);
    rest.consume(offset_);
    static_cast<tlsStream::base&>(s_).async_read_some(rest, std::move(*this));
  }

  void operator()(beast::error_code ec, std::size_t n) {
    n += offset_;
    offset_ = 0;
    const std::size_t hold = s_.guard.scan(b_, n);
    if (hold) {
      s_.held = *byteAt(n - 1);
      n -= hold;
    }
    this->complete_now(ec, n);
  }

 private:
  // The byte at `index` of the buffer sequence (index < its size).
  std::uint8_t* byteAt(std::size_t index) const {
    for (auto it = net::buffer_sequence_begin(b_); it != net::buffer_sequence_end(b_); ++it) {
      const net::mutable_buffer b = *it;
      if (index < b.size()) return static_cast<std::uint8_t*>(b.data()) + index;
      index -= b.size();
    }
    return nullptr;
  }

  tlsStream& s_;
  Buffers b_;
  std::size_t offset_ = 0;
};

template <class Buffers, class Handler>
auto tlsStream::async_read_some(const Buffers& buffers, Handler&& handler) {
  return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
      [this](auto h, const Buffers& b) {
        guardedRead<std::decay_t<decltype(h)>, Buffers>(std::move(h), *this, b);
      },
      handler, buffers);
}

// Found by Beast through argument-dependent lookup once a close frame has
// gone out: bounds the TLS shutdown and TCP teardown by closing the socket.
void armTeardownLimit(tlsStream& stream) {
  stream.teardownTimer.expires_after(teardownLimit);
  stream.teardownTimer.async_wait([&stream](const beast::error_code& ec) {
    if (ec) return;
    beast::error_code ignored;
    stream.next_layer().close(ignored);
  });
}

template <class Handler>
void async_teardown(beast::role_type role, tlsStream& stream, Handler&& handler) {
  armTeardownLimit(stream);
  beast::async_teardown(role, static_cast<ssl::stream<tcp::socket>&>(stream),
                        std::forward<Handler>(handler));
}

std::error_code timedOut() { return std::make_error_code(std::errc::timed_out); }

struct stepResult {
  std::error_code ec;
  std::string what;
};

stepResult failed(const std::error_code& ec, const std::string& step) {
  return {ec, step + ": " + ec.message()};
}

// The client context: our TLS profile, peer verification against the system
// trust store. Empty, or what keeps the context from being used.
std::string prepareTls(ssl::context& ctx) {
  ctx.set_verify_mode(ssl::verify_peer);
  if (!useClientProfile(ctx.native_handle())) return "the TLS library refused the agent's profile";
  if (!useSystemTrust(ctx.native_handle())) return noTrustStore;
  return {};
}

}  // namespace

struct websocket::impl {
  net::io_context ioc{1};
  strandType strand{net::make_strand(ioc)};
  ssl::context tls{ssl::context::tls_client};
  std::string tlsProblem = prepareTls(tls);
  bws::stream<tlsStream> ws{strand, tls};
  tcp::resolver resolver{strand};
  net::steady_timer openTimer{strand};
  net::steady_timer readTimer{strand};
  net::steady_timer writeTimer{strand};
  beast::flat_buffer buffer;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  agentThread io;

  // Strand-only state.
  clock::duration silence = defaultSilence;
  clock::time_point readDeadline;
  std::uint64_t readSeq = 0;
  std::uint64_t writeSeq = 0;
  bool reading = false;
  bool writing = false;
  bool openTimedOut = false;
  std::error_code firstError;
  std::string firstWhat;

  ~impl() { shutdown(); }

  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  std::error_code start() { return startThread(io, "ws io", [this] { runIO(); }); }

  // A handler that throws would leave every waiting call without its answer:
  // the escape is reported, the connection ends, and the loop goes on so that
  // each pending operation completes with the error.
  void runIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        reportEscape("ws io");
      }
      ioc.restart();
      net::post(strand, [this] {
        closeSocket("exception in the I/O thread", std::make_error_code(std::errc::io_error));
      });
    }
  }

  // Closes the socket and waits for the I/O thread to finish what is left.
  void shutdown() {
    if (!io.joinable()) return;
    call<bool>([this](auto done) {
      closeSocket("connection closed", std::make_error_code(std::errc::not_connected));
      done(true);
    });
    work.reset();
    io.join();
  }

  // Runs `begin` on the strand and waits for the value it hands to its
  // completion.
  template <class T, class Begin>
  T call(Begin begin) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    net::post(strand, [begin = std::move(begin), promise]() mutable {
      begin([promise](T value) { promise->set_value(std::move(value)); });
    });
    return result.get();
  }

  // Keeps the connection's first failure; Beast reports operation_aborted to
  // every operation after the one that saw the real cause.
  const std::error_code& remember(const std::error_code& ec, std::string what) {
    if (!firstError) {
      firstError = ec;
      firstWhat = std::move(what);
    }
    return firstError;
  }

  void closeSocket(std::string what, const std::error_code& ec) {
    remember(ec, std::move(what));
    beast::error_code ignored;
    resolver.cancel();
    socket().close(ignored);
    openTimer.cancel();
    readTimer.cancel();
    writeTimer.cancel();
    ws.next_layer().teardownTimer.cancel();
  }

  void configureStream() {
    ws.set_option(bws::stream_base::decorator(
        [](bws::request_type& req) { req.erase(beast::http::field::user_agent); }));
    bws::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    ws.read_message_max(messageMax);
    ws.auto_fragment(true);
    ws.write_buffer_bytes(frameMax);
    ws.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::ping) readDeadline = clock::now() + silence;
      // The reply to a close frame gets the same one second as the teardown
      // that follows it (which starts the timer again).
      if (kind == bws::frame_type::close) armTeardownLimit(ws.next_layer());
    });
  }

  // Host name for SNI and for the certificate check, on the SSL handle so
  // that OpenSSL itself matches the name (and a platform verifier can read it
  // back).
  stepResult prepareHandshake(const relayAddress& a) {
    SSL* handle = ws.next_layer().native_handle();
    if (!a.ipLiteral &&
        SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(a.host.c_str())) != 1) {
      return {std::make_error_code(std::errc::invalid_argument), "tls: cannot set server name"};
    }
    if (SSL_set1_host(handle, a.host.c_str()) != 1) {
      return {std::make_error_code(std::errc::invalid_argument), "tls: cannot set host name check"};
    }
    return {};
  }

  net::awaitable<stepResult> openSteps(relayAddress a, proxyChoice proxy) {
    beast::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    if (proxy.k == proxyChoice::kind::unsupported) {
      co_return stepResult{make_error_code(proxyError::unsupported), "proxy: unsupported scheme"};
    }
    const bool viaProxy = proxy.k != proxyChoice::kind::direct;
    const std::string dialHost = viaProxy ? proxy.host : a.host;
    const std::uint16_t dialPort = viaProxy ? proxy.port : a.port;

    auto endpoints = co_await resolver.async_resolve(dialHost, std::to_string(dialPort), token);
    if (ec) co_return failed(ec, viaProxy ? "proxy name lookup" : "name lookup");
    co_await net::async_connect(socket(), endpoints, token);
    if (ec) co_return failed(ec, viaProxy ? "connect to proxy" : "connect");
    // Without it small writes (pongs, close_notify) wait for the peer's ACK.
    socket().set_option(tcp::no_delay(true), ec);
    if (viaProxy) {
      const std::error_code tunnelError = co_await tunnel(socket(), proxy, a.host, a.port);
      if (tunnelError) co_return failed(tunnelError, "proxy");
    }

    if (auto r = prepareHandshake(a); r.ec) co_return r;
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, token);
    if (ec) {
      const std::string why = handshakeFailure(ws.next_layer().native_handle(), ec);
      logLine({"TLS handshake with the relay failed: ", why});
      co_return stepResult{ec, "tls handshake: " + why};
    }

    configureStream();
    co_await ws.async_handshake(a.hostHeader, a.target, token);
    if (ec) co_return failed(ec, "websocket upgrade");

    // Beast's own timers stay off: the agent never pings, and the silence
    // and write limits below are ours.
    bws::stream_base::timeout opt{};
    opt.handshake_timeout = bws::stream_base::none();
    opt.idle_timeout = bws::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    readDeadline = clock::now() + silence;
    co_return stepResult{};
  }

  void beginOpen(relayAddress a, proxyChoice proxy, clock::duration limit,
                 std::function<void(stepResult)> done) {
    openTimer.expires_after(limit);
    openTimer.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      openTimedOut = true;
      beast::error_code ignored;
      resolver.cancel();
      socket().close(ignored);
    });
    net::co_spawn(strand, openSteps(std::move(a), std::move(proxy)),
                  [this, done = std::move(done)](std::exception_ptr e, stepResult r) {
                    openTimer.cancel();
                    if (openTimedOut) {
                      r = {timedOut(), "opening did not end within its limit"};
                    } else if (e && !r.ec) {
                      r = {std::make_error_code(std::errc::io_error), "opening failed"};
                    }
                    if (r.ec) closeSocket(r.what, r.ec);
                    done(std::move(r));
                  });
  }

  void armReadTimer() {
    readTimer.expires_at(readDeadline);
    readTimer.async_wait([this, seq = readSeq](const beast::error_code& ec) {
      if (ec || !reading || seq != readSeq) return;
      // Pings move the deadline without touching the timer.
      if (clock::now() < readDeadline) {
        armReadTimer();
        return;
      }
      closeSocket("no message or ping within the silence limit", timedOut());
    });
  }

  void beginRead(std::function<void(wsReadResult)> done) {
    if (firstError) return done({{}, firstError, firstWhat});
    if (reading) {
      return done({{}, std::make_error_code(std::errc::device_or_resource_busy),
                   "a read is already in progress"});
    }
    if (clock::now() >= readDeadline) {
      closeSocket("no message or ping within the silence limit", timedOut());
      return done({{}, firstError, firstWhat});
    }
    reading = true;
    ++readSeq;
    armReadTimer();
    buffer.clear();
    ws.async_read(buffer, [this, done = std::move(done)](const beast::error_code& ec,
                                                         std::size_t) {
      reading = false;
      readTimer.cancel();
      if (ec) {
        remember(ec, "read: " + ec.message());
        return done({{}, firstError, firstWhat});
      }
      readDeadline = clock::now() + silence;
      wsReadResult r;
      r.message.type = ws.got_text() ? 1 : 2;
      const auto data = buffer.data();
      r.message.data.assign(static_cast<const char*>(data.data()), data.size());
      buffer.clear();
      done(std::move(r));
    });
  }

  void beginWrite(int type, std::span<const std::uint8_t> data, clock::duration limit,
                  std::function<void(std::error_code)> done) {
    if (firstError) return done(firstError);
    if (type != 1 && type != 2) return done(std::make_error_code(std::errc::invalid_argument));
    if (writing) return done(std::make_error_code(std::errc::device_or_resource_busy));
    writing = true;
    ++writeSeq;
    writeTimer.expires_after(limit);
    writeTimer.async_wait([this, seq = writeSeq](const beast::error_code& ec) {
      if (ec || !writing || seq != writeSeq) return;
      closeSocket("write did not end within its limit", timedOut());
    });
    // The opcode belongs to the next message; set it only now, on the strand.
    ws.binary(type == 2);
    ws.async_write(net::buffer(data.data(), data.size()),
                   [this, done = std::move(done)](const beast::error_code& ec, std::size_t) {
                     writing = false;
                     writeTimer.cancel();
                     if (ec) return done(remember(ec, "write: " + ec.message()));
                     done({});
                   });
  }
};

websocket::websocket(std::unique_ptr<impl> p) : p_(std::move(p)) {}

websocket::~websocket() = default;

wsOpenResult websocket::open(const std::string& url, const proxyChoice& proxy, duration limit,
                             const clientIdentity* identity) {
  try {
    auto a = parseRelayAddress(url);
    if (!a) return {nullptr, std::make_error_code(std::errc::invalid_argument), "bad address"};
    auto p = std::make_unique<impl>();
    if (!p->tlsProblem.empty()) {
      logLine({p->tlsProblem});
      return {nullptr, std::make_error_code(std::errc::io_error), p->tlsProblem};
    }
    // Without it the relay gives a fresh ID, as to any agent without a key.
    if (identity) (void)presentIdentity(p->ws.next_layer().native_handle(), *identity);
    if (const auto ec = p->start()) return {nullptr, ec, "cannot start the I/O thread"};
    const auto deadline = clock::now() + limit;
    auto promise = std::make_shared<std::promise<stepResult>>();
    auto result = promise->get_future();
    net::post(p->strand, [q = p.get(), a = std::move(*a), proxy, limit, promise]() mutable {
      q->beginOpen(std::move(a), std::move(proxy), limit,
                   [promise](stepResult r) { promise->set_value(std::move(r)); });
    });
    if (result.wait_until(deadline + openGrace) != std::future_status::ready) {
      // The name lookup ignores the closed socket; let it end on its own.
      auto* q = p.release();
      if (startDetached("ws release", [q] { delete q; })) delete q;
      return {nullptr, timedOut(), "opening did not end within its limit"};
    }
    stepResult r = result.get();
    if (r.ec) return {nullptr, r.ec, r.what};
    return {std::shared_ptr<websocket>(new websocket(std::move(p))), {}, {}};
  } catch (const std::exception& e) {
    return {nullptr, std::make_error_code(std::errc::io_error), e.what()};
  }
}

bool checkTlsSetUp() {
  try {
    ssl::context ctx{ssl::context::tls_client};
    const std::string problem = prepareTls(ctx);
    if (problem.empty()) return true;
    logLine({problem});
  } catch (const std::exception& e) {
    logLine({"cannot prepare TLS: ", e.what()});
  }
  return false;
}

void websocket::setSilenceLimit(duration limit) {
  p_->call<bool>([this, limit](auto done) {
    p_->silence = limit;
    p_->readDeadline = clock::now() + limit;
    if (p_->reading) {
      ++p_->readSeq;
      p_->armReadTimer();
    }
    done(true);
  });
}

wsReadResult websocket::read() {
  return p_->call<wsReadResult>([this](auto done) { p_->beginRead(std::move(done)); });
}

std::error_code websocket::write(int type, std::span<const std::uint8_t> data, duration limit) {
  return p_->call<std::error_code>(
      [this, type, data, limit](auto done) { p_->beginWrite(type, data, limit, std::move(done)); });
}

void websocket::close() {
  p_->call<bool>([this](auto done) {
    p_->closeSocket("connection closed", std::make_error_code(std::errc::not_connected));
    done(true);
  });
}

}  // namespace velastro
