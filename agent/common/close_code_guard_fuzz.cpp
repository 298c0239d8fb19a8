// libFuzzer target for the close-code guard: the server's bytes after the
// 101 head, in pieces the fuzzer chooses, read through the guarded stream
// into buffers of sizes it chooses (empty ones too). Nothing crashes; the
// guard changes no byte but to clear one; and the bytes read are the same
// however the stream was cut, but for a last byte still held back when the
// stream ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "close_code_guard.h"
#include "common/testing/fuzz_support.h"

namespace {

namespace net = boost::asio;
using velastro::testing::require;

// Hands out its pieces, each read at most as far as it goes, then the end.
class pieceStream {
 public:
  using executor_type = net::io_context::executor_type;

  explicit pieceStream(net::io_context& ioc) : ex_(ioc.get_executor()) {}
  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (at_ == pieces.size()) {
      ec = net::error::eof;
    } else {
      const std::string& p = pieces[at_];
      n = net::buffer_copy(buffers, net::buffer(p.data() + off_, p.size() - off_));
      off_ += n;
      if (off_ == p.size()) {
        ++at_;
        off_ = 0;
      }
    }
    net::post(ex_, [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); });
  }

  std::vector<std::string> pieces;

 private:
  executor_type ex_;
  std::size_t at_ = 0;
  std::size_t off_ = 0;
};

using guarded = velastro::guard_detail::guardedStream<pieceStream>;

// Everything the guarded stream gives, read with buffers of `sizes` in turn.
std::string readAll(const std::vector<std::string>& pieces, const std::vector<std::size_t>& sizes,
                    std::size_t limit) {
  net::io_context ioc;
  guarded s(ioc);
  s.pieces = pieces;
  std::string out;
  bool ended = false;
  for (std::size_t i = 0; !ended && i < limit; ++i) {
    std::vector<char> buf(sizes[i % sizes.size()]);
    s.async_read_some(net::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
      out.append(buf.data(), n);
      if (ec) ended = true;
    });
    ioc.run();
    ioc.restart();
  }
  require(ended);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> sizes;
  const auto readCount = in.ConsumeIntegralInRange<std::size_t>(1, 16);
  // A one-byte read lets a held byte pass unchecked, which the guard allows
  // because Beast never reads control frames that way.
  for (std::size_t i = 0; i < readCount; ++i) {
    const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    sizes.push_back(n == 1 ? 2 : n);
  }
  if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s == 0; })) sizes.push_back(2);
  std::vector<std::string> pieces{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"};
  std::string all = pieces.front();
  while (in.remaining_bytes() > 0) {
    std::string piece = in.ConsumeRandomLengthString(64);
    if (piece.empty()) piece = in.ConsumeBytesAsString(1);
    if (piece.empty()) break;
    all += piece;
    pieces.push_back(std::move(piece));
  }
  // Every read takes at least one byte or ends the stream, but for empty
  // buffers: bound the reads generously.
  const std::size_t limit = (all.size() + 2) * (sizes.size() + 1) + 16;
  const std::string cut = readAll(pieces, sizes, limit);
  const std::string whole = readAll({all}, {all.size() + 1}, 16);

  require(cut.size() <= all.size() && whole.size() <= all.size());
  require(all.size() - cut.size() <= 1 && all.size() - whole.size() <= 1);
  for (std::size_t i = 0; i < cut.size(); ++i) require(cut[i] == all[i] || cut[i] == 0);
  const std::size_t common = std::min(cut.size(), whole.size());
  require(cut.compare(0, common, whole, 0, common) == 0);
  return 0;
}
