// Loaded into the program by LD_PRELOAD for its load runs: a thread that
// answers each connection to the unix socket VANTLE_HEAP_PROBE names with
// the heap's figures, "taken free mapped\n" in bytes (taken counts the
// blocks mapped apart, mapped is their part of it). It allocates nothing
// itself, so reading does not move what it reads.
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* serve(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<long>(arg));
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct mallinfo2 m = mallinfo2();
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%zu %zu %zu\n", m.uordblks + m.hblkhd,
                                m.fordblks, m.hblkhd);
    if (n > 0) (void)!::write(c, line, static_cast<std::size_t>(n));
    ::close(c);
  }
  return nullptr;
}

__attribute__((constructor)) void start() {
  const char* path = std::getenv("VANTLE_HEAP_PROBE");
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path);
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  pthread_create(&t, &attr, serve, reinterpret_cast<void*>(static_cast<long>(fd)));
  pthread_attr_destroy(&attr);
}

}  // namespace
