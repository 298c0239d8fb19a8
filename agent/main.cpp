#include "common/app.h"

int main() { return velastro::run(); }
