#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Each thread that allocates would get an arena of its own, and every arena
  // keeps what it once held: two keep the memory after a burst near rest.
  mallopt(M_ARENA_MAX, 2);
#endif
  return vantle::app::Main(argc, argv);
}
