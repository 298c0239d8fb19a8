#include "common/app.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/connection.h"
#include "common/testing/fake_platform.h"
#include "common/testing/scripted_relay.h"
#include "common/testing/test_tls.h"

namespace velastro {
namespace {

using namespace std::chrono_literals;
using testing::fake;

// The connection thread outlives the tests, as it outlives start-up in the
// product, which leaves through _Exit. OpenSSL's exit-time clean-up would
// free locks that thread may still be taking while it drops a connection.
const bool noOpenSSLCleanUpAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

const std::string notice =
    "Sunucuya bağlanılamadı. İnternet bağlantınızı kontrol edip programı tekrar açın.";

struct startCase {
  const char* name;
  std::chrono::milliseconds idWait;
  std::function<void(app&)> task;
  std::vector<std::string> shown;
  std::vector<std::string> errors;
};

TEST(startUp, waitsForTheFirstID) {
  const startCase cases[] = {
      {"id at once", 10s, [](app& a) { a.idCh.offer("482913"); }, {"482913"}, {}},
      {"id within the wait", 10s,
       [](app& a) {
         std::this_thread::sleep_for(200ms);
         a.idCh.offer("482913");
       },
       {"482913"}, {}},
      {"only the first id", 10s,
       [](app& a) {
         a.idCh.offer("111");
         a.idCh.offer("222");
       },
       {"111"}, {}},
      {"empty id is still an id", 10s, [](app& a) { a.idCh.offer(""); }, {""}, {}},
      {"no id", 300ms, [](app&) {}, {}, {notice}},
      {"id after the wait", 300ms,
       [](app& a) {
         std::this_thread::sleep_for(1500ms);
         a.idCh.offer("482913");
       },
       {}, {notice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    std::atomic<int> initsBeforeTask{-1};
    std::atomic<bool> finished{false};
    const int status = run(startTiming{c.idWait}, [&](app& a) {
      {
        std::lock_guard lock(fake().m);
        initsBeforeTask = fake().inits;
      }
      c.task(a);
      finished = true;
    });
    EXPECT_EQ(status, 0);
    std::lock_guard lock(fake().m);
    EXPECT_EQ(fake().inits, 1);
    EXPECT_EQ(fake().shownIDs, c.shown);
    EXPECT_EQ(fake().errors, c.errors);
    // The connection task outlives start-up; let it end before the next case.
    while (!finished) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(initsBeforeTask, 1);  // permissions come first
  }
}

// The product's wiring: the relay's "id" goes through the session controller
// to the ID file and to the ID window.
TEST(startUp, showsTheIDTheRelayAssigns) {
  std::string why;
  auto certs = testing::makeTestCerts(&why);
  ASSERT_TRUE(certs) << why;
  testing::trustTestCA(*certs);
  std::string home = (std::filesystem::temp_directory_path() / "velastro-home-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(home.data()));
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  for (const char* v : {"HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);
  auto relay = testing::scriptedRelay::start(certs->cert.string(), certs->key.string());
  ASSERT_TRUE(relay);
  fake().reset();

  std::thread server([&] {
    const auto open = relay->nextOpen(20s);
    if (!open || !relay->waitFor("text", open->conn, 20s)) return;
    relay->sendText(open->conn, R"({"t":"id","id":"731904"})");
  });
  // The connection thread goes on after the test; nothing it does later
  // touches this test's state.
  const std::string url = relay->url();
  EXPECT_EQ(run(startTiming{20s}, [url](app& a) { connectionTask(a, url); }), 0);
  server.join();
  {
    std::lock_guard lock(fake().m);
    EXPECT_EQ(fake().shownIDs, std::vector<std::string>{"731904"});
    EXPECT_TRUE(fake().errors.empty());
  }
  std::ifstream in(idFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "731904");
  in.close();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace velastro
