// Modules for the test of the wait for module loads at exit (module_loader_test.cpp), one role
// each, chosen at build time:
//   EXIT_ORDER_FINALISER: a library with a finaliser, as a loaded module's libraries have; at exit
//     it writes 'F' to the descriptor in QV_TEST_EXIT_REPORT.
//   EXIT_ORDER_SLOW_LOAD: a library whose load is still in progress when the process exits: its
//     initialiser writes 'L' to QV_TEST_EXIT_REPORT and to QV_TEST_LOAD_STARTED, then holds until
//     the other end of the descriptor in QV_TEST_LOAD_GATE is closed.
#include <stdlib.h>
#include <unistd.h>

namespace {

int DescriptorIn(const char* name) {
  const char* text = getenv(name);
  return text ? atoi(text) : -1;
}

void Report(const char* name, char what) {
  const int fd = DescriptorIn(name);
  if (fd >= 0 && write(fd, &what, 1) != 1) abort();
}

#ifdef EXIT_ORDER_FINALISER
struct Finaliser {
  ~Finaliser() { Report("QV_TEST_EXIT_REPORT", 'F'); }
} finaliser;
#endif

#ifdef EXIT_ORDER_SLOW_LOAD
__attribute__((constructor)) void HoldTheLoad() {
  Report("QV_TEST_EXIT_REPORT", 'L');
  Report("QV_TEST_LOAD_STARTED", 'L');
  char ignored;
  while (read(DescriptorIn("QV_TEST_LOAD_GATE"), &ignored, 1) > 0) {
  }
}
#endif

}  // namespace
