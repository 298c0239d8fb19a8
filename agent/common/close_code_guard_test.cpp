#include "common/close_code_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

namespace velastro {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

// The guard over Beast's in-memory test stream: what the server "sent" is
// appended to the stream's input.
class guardOverTestStream : public ::testing::Test {
 protected:
  struct readResult {
    beast::error_code ec;
    std::size_t n = 0;
    bool done = false;
  };

  readResult read(std::vector<std::uint8_t>& into) {
    readResult r;
    stream.async_read_some(net::buffer(into), [&r](beast::error_code ec, std::size_t n) {
      r = {ec, n, true};
    });
    ioc.restart();
    ioc.run();
    return r;
  }

  net::io_context ioc;
  guardedStream<beast::test::stream> stream{ioc};
};

TEST_F(guardOverTestStream, anEmptyReadWhileAByteIsHeldBackKeepsTheByte) {
  // A close frame whose code's first byte (0x13) cannot be judged without
  // the second: the guard holds it back.
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  stream.append(head + "\x88\x02\x13");
  std::vector<std::uint8_t> first(head.size() + 3);
  auto r = read(first);
  ASSERT_TRUE(r.done);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, head.size() + 2);

  std::vector<std::uint8_t> none;
  r = read(none);
  ASSERT_TRUE(r.done);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 0u);

  // The held byte comes with its successor: code 5000 has its high byte
  // cleared, as always.
  stream.append("\x88");
  std::vector<std::uint8_t> rest(16);
  r = read(rest);
  ASSERT_TRUE(r.done);
  EXPECT_FALSE(r.ec);
  ASSERT_EQ(r.n, 2u);
  EXPECT_EQ(rest[0], 0x00);
  EXPECT_EQ(rest[1], 0x88);
}

}  // namespace
}  // namespace velastro
