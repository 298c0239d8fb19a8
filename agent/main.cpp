#include <cstdio>
#include <cstdlib>

#include "common/app.h"
#include "common/thread.h"

int main() {
  int status = 1;
  try {
    status = velastro::run();
  } catch (...) {
    velastro::reportEscape("main");
  }
  // The connection, consent and capture threads are still running and stop
  // where they are; leaving without running static destructors keeps them
  // from touching objects destroyed under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
