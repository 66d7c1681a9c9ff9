#include "app/run.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A tool call builds its reply (a file of up to 1 MiB, as JSON) in fresh buffers. By default
  // glibc maps every buffer of that size anew and the kernel faults in and zeroes its pages on
  // each call, which costs several times more than building the reply; keep such buffers in the
  // heap for the next call instead, and give back only a larger surplus.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
  return corvane::app::Main(argc, argv);
}
