#include "app/dispatch.h"

int main(int argc, char** argv) {
  return kestravon::runCommand(kestravon::parseCommandLine(argc, argv));
}
