// Entry point: hands the build's identity to the command layer and turns its outcome into the
// process's exit status.
#include "cmd/root.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
  ostrel::platform::TuneAllocator();
  return ostrel::cmd::Run({OSTREL_VERSION, OSTREL_BUILD_COMMIT, OSTREL_BUILD_DATE}, argc, argv);
}
