#include "app.h"

#include <utility>

#include "connection.h"
#include "platform.h"
#include "server_url.h"
#include "session.h"
#include "thread.h"
#include "websocket.h"

namespace velastro {
namespace {

constexpr const char* unreachableNotice =
    "Sunucuya bağlanılamadı. İnternet bağlantınızı kontrol edip programı tekrar açın.";

}  // namespace

void connectionTask(app& a, std::string url) {
  connectionHooks hooks{[&a](const msg& m) { handle(a, m); }, [&a] { endSession(a); }};
  loop(a, std::move(url), std::move(hooks), {}, systemHooks{systemProxy, watchNetwork});
}

int run(const startTiming& timing, std::function<void(app&)> task) {
  platformInit();
  // Shared with the connection thread, which may outlive this call: the
  // process ends with the entry, and the record must not be destroyed
  // under a thread that still runs.
  auto a = std::make_shared<app>();
  if (const auto ec = startDetached("connection", [a, task = std::move(task)] { task(*a); })) {
    logLine({"cannot start the connection thread: ", ec.message()});
  }
  if (const auto id = a->idCh.take(timing.idWait)) {
    showID(*id);
  } else {
    showError(unreachableNotice);
  }
  return 0;
}

int run(const startTiming& timing) {
  (void)checkTlsSetUp();  // a missing trust store is said before the first attempt
  return run(timing, [](app& a) { connectionTask(a, std::string(serverURL)); });
}

}  // namespace velastro
