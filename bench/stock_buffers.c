// Preloaded into the program on the user's road: a socket's buffers as a stock desktop's kernel lets an
// ordinary user have them (net.core.rmem_max and wmem_max at their defaults), whatever this machine allows.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

enum { kStockCap = 212992 };

typedef int (*SetSockOpt)(int, int, int, const void*, socklen_t);

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static SetSockOpt real;
  if (!real) real = (SetSockOpt)dlsym(RTLD_NEXT, "setsockopt");
  if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_SNDBUF) && len == sizeof(int) &&
      *(const int*)value > kStockCap) {
    const int capped = kStockCap;
    return real(fd, level, name, &capped, len);
  }
  return real(fd, level, name, value, len);
}
