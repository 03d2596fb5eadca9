/*
 * Process entry: passes the arguments to RunVantorel and returns its exit code.
 */
#include "driver/MainLoop.h"

int main(int argc, char** argv) {
  return RunVantorel(argc, argv);
}
