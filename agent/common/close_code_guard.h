#pragma once
// The close-code guard in the connection's read path: every byte the server
// sends passes it before Beast sees it. Internal to the WebSocket connection
// (websocket.cpp); a header of its own so that its tests can drive it over a
// test stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>

namespace velastro::guard_detail {

namespace net = boost::asio;
namespace beast = boost::beast;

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

// `Next` (the TLS stream) with every read passed through a closeCodeGuard.
// The reader (Beast) must use one read at a time, as it does.
template <class Next>
class guardedStream : public Next {
 public:
  using Next::Next;
  using next_type = Next;

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler);

  // Whether a read of `Next` is in progress.
  bool readPending() const { return readPending_; }

  // Called on the stream's executor when a read of `Next` starts and after
  // the reader has dealt with what one brought (it read on, delivered a
  // message, or went quiet to write an answer). May stay empty.
  std::function<void()> onReadStep;

 private:
  template <class Handler, class Buffers, class Stream>
  friend class guardedRead;

  void readStep() {
    if (onReadStep) onReadStep();
  }

  closeCodeGuard guard_;
  std::optional<std::uint8_t> held_;  // a byte the guard held back
  bool readPending_ = false;
};

template <class Handler, class Buffers, class Stream>
class guardedRead : public beast::async_base<Handler, typename Stream::executor_type> {
 public:
  guardedRead(Handler&& h, Stream& s, const Buffers& b)
      : beast::async_base<Handler, typename Stream::executor_type>(std::move(h), s.get_executor()),
        s_(s),
        b_(b) {
    const std::size_t size = net::buffer_size(b_);
    if (size == 0) {
      // Nothing to read into; a held byte waits for the next read.
      this->complete(false, beast::error_code{}, std::size_t{0});
      return;
    }
    if (s_.held_ && size == 1) {
      *byteAt(0) = *s_.held_;
      s_.held_.reset();
      s_.guard_.release();
      this->complete(false, beast::error_code{}, std::size_t{1});
      return;
    }
    if (s_.held_) {
      // The held byte goes first, so the guard sees it with its successor.
      *byteAt(0) = *s_.held_;
      s_.held_.reset();
      offset_ = 1;
    }
    beast::buffers_suffix<Buffers> rest(b_);
    rest.consume(offset_);
    s_.readPending_ = true;
    Stream& stream = s_;
    static_cast<Next&>(stream).async_read_some(rest, std::move(*this));
    stream.readStep();
  }

  void operator()(beast::error_code ec, std::size_t n) {
    s_.readPending_ = false;
    n += offset_;
    offset_ = 0;
    const std::size_t hold = s_.guard_.scan(b_, n);
    if (hold) {
      s_.held_ = *byteAt(n - 1);
      n -= hold;
    }
    Stream& stream = s_;
    this->complete_now(ec, n);
    stream.readStep();
  }

 private:
  using Next = typename Stream::next_type;

  // The byte at `index` of the buffer sequence (index < its size).
  std::uint8_t* byteAt(std::size_t index) const {
    for (auto it = net::buffer_sequence_begin(b_); it != net::buffer_sequence_end(b_); ++it) {
      const net::mutable_buffer b = *it;
      if (index < b.size()) return static_cast<std::uint8_t*>(b.data()) + index;
      index -= b.size();
    }
    return nullptr;
  }

  Stream& s_;
  Buffers b_;
  std::size_t offset_ = 0;
};

template <class Next>
template <class Buffers, class Handler>
auto guardedStream<Next>::async_read_some(const Buffers& buffers, Handler&& handler) {
  return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
      [this](auto h, const Buffers& b) {
        guardedRead<std::decay_t<decltype(h)>, Buffers, guardedStream>(std::move(h), *this, b);
      },
      handler, buffers);
}

}  // namespace velastro::guard_detail

namespace velastro {
using guard_detail::closeCodeGuard;
using guard_detail::guardedStream;
}  // namespace velastro
