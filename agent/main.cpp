#include <cstdio>
#include <cstdlib>

#include "common/app.h"

int main() {
  const int status = velastro::run();
  // The connection, consent and capture threads are still running and stop
  // where they are; leaving without running static destructors keeps them
  // from touching objects destroyed under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
