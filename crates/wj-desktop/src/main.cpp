// wj-desktop: the client program.
#include "wj_desktop/program.hpp"

#ifndef WJ_CLIENT_VERSION
#error "WJ_CLIENT_VERSION names this build's client version"
#endif

// The result of run_program becomes the exit code of the process.
int main(int argc, char** argv) {
  return wj_desktop::run_program(argc, argv, WJ_CLIENT_VERSION);
}
