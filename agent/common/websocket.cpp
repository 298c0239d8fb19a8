#include "common/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

#include "common/close_code_guard.h"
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
// A pong waits inside the read for the frame a data write has in progress;
// that frame and the pong must be out within this.
constexpr auto pongLimit = std::chrono::seconds(5);
// The opening timer ends the opening at its limit unless a step holds the
// I/O thread itself (the system's certificate evaluation may); open() then
// gives up this much later.
constexpr auto openGrace = std::chrono::seconds(1);

// The TLS layer under the WebSocket, a type of its own so that the teardown
// below is chosen for it and its reads pass the close-code guard.
class tlsStream : public guardedStream<ssl::stream<tcp::socket>> {
 public:
  tlsStream(const strandType& ex, ssl::context& ctx) : guardedStream(ex, ctx), teardownTimer(ex) {}

  net::steady_timer teardownTimer;
  bool closing = false;  // a close frame is on its way; the teardown limit runs
};

// Bounds a close frame and then, again, the TLS shutdown and TCP teardown by
// closing the socket: a server that stopped reading must not hold either for
// the whole silence limit.
void armTeardownLimit(tlsStream& stream) {
  stream.closing = true;
  stream.teardownTimer.expires_after(teardownLimit);
  stream.teardownTimer.async_wait([&stream](const beast::error_code& ec) {
    if (ec) return;
    beast::error_code ignored;
    stream.next_layer().close(ignored);
  });
}

// Found by Beast through argument-dependent lookup once a close frame has
// gone out.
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

// What a name lookup found.
struct lookupAnswer {
  std::vector<tcp::endpoint> endpoints;
  std::error_code ec;
};

std::mutex lookupSeamMutex;
nameLookupForTests lookupSeam;  // guarded by lookupSeamMutex

lookupAnswer systemLookup(const std::string& host, std::uint16_t port) {
  net::io_context local;
  tcp::resolver resolver(local);
  beast::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  lookupAnswer answer{{}, ec};
  for (const auto& entry : results) answer.endpoints.push_back(entry.endpoint());
  return answer;
}

lookupAnswer lookUpNow(const std::string& host, std::uint16_t port) {
  nameLookupForTests seam;
  {
    std::lock_guard lock(lookupSeamMutex);
    seam = lookupSeam;
  }
  if (!seam) return systemLookup(host, port);
  lookupAnswer answer;
  for (const auto& text : seam(host)) {
    beast::error_code ec;
    const auto ip = net::ip::make_address(text, ec);
    if (!ec) answer.endpoints.emplace_back(ip, port);
  }
  if (answer.endpoints.empty()) answer.ec = beast::error_code(net::error::host_not_found);
  return answer;
}

// One name lookup, run on a thread of its own: the system's lookup cannot be
// stopped, so an opening that gives up on it leaves it to finish alone. The
// opening and the thread share this record; the answer goes through
// `deliver`, which the opening clears when it gives up, so nothing of the
// lookup reaches the connection after that.
struct lookupJob {
  std::mutex m;
  std::function<void(lookupAnswer)> deliver;  // guarded by m
};

// A lookup thread that stops on an exception delivers nothing; the opening
// then ends at its limit.
bool startLookup(const std::shared_ptr<lookupJob>& job, std::string host, std::uint16_t port) {
  return !startDetached("ws lookup", [job, host = std::move(host), port] {
    lookupAnswer answer = lookUpNow(host, port);
    std::lock_guard lock(job->m);
    if (job->deliver) job->deliver(std::move(answer));
  });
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
  net::steady_timer lookupWait{strand};
  net::steady_timer openTimer{strand};
  net::steady_timer answerTimer{strand};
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
  std::function<void(stepResult)> openReport;  // until the opening's outcome is told
  std::shared_ptr<lookupJob> lookup;           // the name lookup in progress
  std::optional<lookupAnswer> lookupResult;
  bool pingSeen = false;  // since Beast last read the socket
  bool answerArmed = false;  // answerTimer runs for a pong or close frame
  std::uint64_t answerSeq = 0;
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
    abandonLookup();
    socket().close(ignored);
    openTimer.cancel();
    readTimer.cancel();
    writeTimer.cancel();
    answerTimer.cancel();
    ws.next_layer().teardownTimer.cancel();
  }

  // The name lookup's thread keeps running, but its answer goes nowhere.
  void abandonLookup() {
    if (!lookup) return;
    {
      std::lock_guard lock(lookup->m);
      lookup->deliver = nullptr;
    }
    lookup.reset();
    lookupWait.cancel();
  }

  net::awaitable<lookupAnswer> lookUp(std::string host, std::uint16_t port) {
    auto job = std::make_shared<lookupJob>();
    job->deliver = [this](lookupAnswer answer) {
      net::post(strand, [this, answer = std::move(answer)]() mutable {
        if (!lookup) return;  // given up meanwhile
        lookupResult = std::move(answer);
        lookupWait.cancel();
      });
    };
    lookup = job;
    lookupResult.reset();
    lookupWait.expires_at(clock::time_point::max());
    if (!startLookup(job, std::move(host), port)) {
      lookup.reset();
      co_return lookupAnswer{{}, std::make_error_code(std::errc::resource_unavailable_try_again)};
    }
    beast::error_code ignored;
    co_await lookupWait.async_wait(net::redirect_error(net::use_awaitable, ignored));
    lookup.reset();
    if (!lookupResult) co_return lookupAnswer{{}, beast::error_code(net::error::operation_aborted)};
    co_return std::move(*lookupResult);
  }

  void configureStream() {
    ws.set_option(bws::stream_base::decorator(
        [](bws::request_type& req) { req.erase(beast::http::field::user_agent); }));
    bws::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    ws.read_message_max(messageMax);
    ws.next_layer().onReadStep = [this] { watchAnswers(); };
    ws.auto_fragment(true);
    ws.write_buffer_bytes(frameMax);
    ws.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::ping) {
        readDeadline = clock::now() + silence;
        pingSeen = true;
      }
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

    const lookupAnswer found = co_await lookUp(dialHost, dialPort);
    // A connect would open the socket again, so an opening that gave up
    // meanwhile stops here.
    if (openTimedOut) co_return stepResult{timedOut(), "opening did not end within its limit"};
    if (found.ec) co_return failed(found.ec, viaProxy ? "proxy name lookup" : "name lookup");
    co_await net::async_connect(socket(), found.endpoints, token);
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

  // Tells the opening's outcome once: the steps' end and the timer race, and
  // whichever comes second finds it told.
  void reportOpen(stepResult r) {
    if (auto report = std::exchange(openReport, nullptr)) report(std::move(r));
  }

  void beginOpen(relayAddress a, proxyChoice proxy, clock::duration limit,
                 std::function<void(stepResult)> done) {
    openReport = std::move(done);
    openTimer.expires_after(limit);
    openTimer.async_wait([this](const beast::error_code& ec) {
      // Once the opening is told (open or failed) the timer has no say,
      // even when it expired in the same moment.
      if (ec || !openReport) return;
      openTimedOut = true;
      stepResult r{timedOut(), "opening did not end within its limit"};
      closeSocket(r.what, r.ec);
      reportOpen(std::move(r));
    });
    net::co_spawn(strand, openSteps(std::move(a), std::move(proxy)),
                  [this](std::exception_ptr e, stepResult r) {
                    openTimer.cancel();
                    if (openTimedOut) {
                      r = {timedOut(), "opening did not end within its limit"};
                    } else if (e && !r.ec) {
                      r = {std::make_error_code(std::errc::io_error), "opening failed"};
                    }
                    if (r.ec) closeSocket(r.what, r.ec);
                    reportOpen(std::move(r));
                  });
  }

  // Beast answers pings and framing faults inside the read, and waits for
  // the frame a data write has in progress before it can. Told at every step
  // of the read: while the read neither reads the socket nor has delivered,
  // an answer may be on its way (or Beast has merely posted its next step,
  // which the next read step then shows). A pong must be out within the pong
  // limit, a close frame (1002, 1009) within the second every close frame
  // gets; past it the socket is closed without it.
  void watchAnswers() {
    if (!reading || ws.next_layer().readPending()) {
      pingSeen = false;
      if (answerArmed) {
        answerArmed = false;
        ++answerSeq;
        answerTimer.cancel();
      }
      return;
    }
    // A close frame from the server has its limit already.
    if (ws.next_layer().closing || answerArmed) return;
    answerArmed = true;
    const bool pong = pingSeen;
    answerTimer.expires_after(pong ? pongLimit : clock::duration(teardownLimit));
    answerTimer.async_wait([this, pong, seq = ++answerSeq](const beast::error_code& ec) {
      if (ec || seq != answerSeq) return;
      closeSocket(pong ? "pong did not go out within its limit"
                       : "close frame did not go out within its limit",
                  timedOut());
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
      watchAnswers();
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
    // What was read before may already have brought a fault.
    watchAnswers();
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
      // A step holds the I/O thread; the connection goes once it lets go.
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

void setNameLookupForTests(nameLookupForTests lookup) {
  std::lock_guard lock(lookupSeamMutex);
  lookupSeam = std::move(lookup);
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
