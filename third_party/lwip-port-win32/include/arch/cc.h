/* Compiler and C library facts for lwIP on 64-bit Windows (MinGW-w64). */
#ifndef LUMAQ_LWIP_ARCH_CC_H
#define LUMAQ_LWIP_ARCH_CC_H

#include <errno.h>

/* Pointers are 8 bytes: a fragment header cannot hold the reassembly helper in place. */
#define IPV6_FRAG_COPYHEADER 1

/* No sockets layer, so no struct timeval of lwIP's own. */
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

/* winsock2.h declares htons and friends; lwIP's macros of the same names would clash with it in code
 * that includes both. lwIP itself uses only its lwip_ prefixed functions. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

/* Initial sequence numbers and local ports: from the system's random source, not rand(). */
unsigned int lwip_port_rand(void);
#define LWIP_RAND() ((u32_t)lwip_port_rand())

#ifdef LWIP_NOASSERT_ON_ERROR
#define LWIP_ERROR(message, expression, handler) \
  do {                                           \
    if (!(expression)) {                         \
      handler;                                   \
    }                                            \
  } while (0)
#endif

typedef int sys_prot_t;

#endif
