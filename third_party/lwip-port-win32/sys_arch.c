/* lwIP's operating-system layer on Win32: slim reader/writer locks, condition variables, CRT threads
 * and the 64-bit tick count. */
#define _CRT_RAND_S
#include <stdlib.h>

#include <windows.h>
#include <process.h>

#include "lwip/err.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

/* Mailboxes created with size 0 (lwIP's default for the tcpip thread) get this many slots. */
#define DEFAULT_MBOX_SLOTS 128

/* Counting semaphore. Signals sent while no thread waits stay in `count`, so a later wait returns
   at once. `count` is read and written only under `lock`. */
struct sys_sem {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  unsigned count;
};

struct sys_mutex {
  SRWLOCK lock;
};

/* Bounded ring of message pointers. `head` is the oldest message and `count` the number queued, so
   the next free slot is derived rather than stored. Posters sleep on `not_full`, fetchers on
   `not_empty`, and `lock` guards the indices and the slots. */
struct sys_mbox {
  SRWLOCK lock;
  CONDITION_VARIABLE not_empty;
  CONDITION_VARIABLE not_full;
  void **slots;
  int capacity;
  int head;
  int count;
};

void sys_init(void) {}

/* The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days. Callers must
   compare times by unsigned subtraction, not by which is larger. */
u32_t sys_now(void) { return (u32_t)GetTickCount64(); }

unsigned int lwip_port_rand(void) {
  unsigned int value = 0;
  if (rand_s(&value) != 0) {
    LWIP_PLATFORM_ASSERT("rand_s failed");
  }
  return value;
}

/* Waits on `cv` until `ready` holds or `timeout_ms` (0: forever) passes. Returns the milliseconds
 * waited, or SYS_ARCH_TIMEOUT. The lock is held on entry and on return. */
static u32_t wait_until(CONDITION_VARIABLE *cv, SRWLOCK *lock, int (*ready)(void *), void *arg,
                        u32_t timeout_ms) {
  ULONGLONG start = GetTickCount64();
  /* A wake-up proves nothing by itself: it may be spurious, or another thread may have taken the
     item first. The condition is therefore tested again under the lock after every sleep. */
  while (!ready(arg)) {
    DWORD wait = INFINITE;
    if (timeout_ms != 0) {
      ULONGLONG elapsed = GetTickCount64() - start;
      if (elapsed >= timeout_ms) {
        return SYS_ARCH_TIMEOUT;
      }
      /* Sleeps only for what is left, so early wake-ups don't extend the deadline: with a timeout
         of 250 and a wake-up after 100 ms, the next sleep is at most 150 ms. */
      wait = (DWORD)(timeout_ms - elapsed);
    }
    /* Releases the lock while asleep and takes it again before returning. The result is ignored
       because the loop tests both the condition and the deadline itself. */
    SleepConditionVariableSRW(cv, lock, wait, 0);
  }
  ULONGLONG waited = GetTickCount64() - start;
  /* lwIP reads SYS_ARCH_TIMEOUT (all ones) as "timed out": a success must stay below it. */
  return waited >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)waited;
}

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  struct sys_sem *s = calloc(1, sizeof *s);
  if (s == NULL) {
    return ERR_MEM;
  }
  InitializeSRWLock(&s->lock);
  InitializeConditionVariable(&s->changed);
  s->count = count;
  *sem = s;
  return ERR_OK;
}

void sys_sem_free(sys_sem_t *sem) {
  free(*sem);
  *sem = NULL;
}

void sys_sem_signal(sys_sem_t *sem) {
  struct sys_sem *s = *sem;
  AcquireSRWLockExclusive(&s->lock);
  s->count++;
  ReleaseSRWLockExclusive(&s->lock);
  WakeConditionVariable(&s->changed);
}

static int sem_ready(void *arg) { return ((struct sys_sem *)arg)->count > 0; }

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  struct sys_sem *s = *sem;
  AcquireSRWLockExclusive(&s->lock);
  u32_t waited = wait_until(&s->changed, &s->lock, sem_ready, s, timeout);
  /* A timed-out wait consumed no signal, so the count must stay as it is; decrementing it at 0
     would wrap the unsigned value. */
  if (waited != SYS_ARCH_TIMEOUT) {
    s->count--;
  }
  ReleaseSRWLockExclusive(&s->lock);
  return waited;
}

err_t sys_mutex_new(sys_mutex_t *mutex) {
  struct sys_mutex *m = calloc(1, sizeof *m);
  if (m == NULL) {
    return ERR_MEM;
  }
  InitializeSRWLock(&m->lock);
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_free(sys_mutex_t *mutex) {
  free(*mutex);
  *mutex = NULL;
}

void sys_mutex_lock(sys_mutex_t *mutex) { AcquireSRWLockExclusive(&(*mutex)->lock); }

void sys_mutex_unlock(sys_mutex_t *mutex) { ReleaseSRWLockExclusive(&(*mutex)->lock); }

err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  struct sys_mbox *b = calloc(1, sizeof *b);
  if (b == NULL) {
    return ERR_MEM;
  }
  /* The capacity must be positive, since the ring indices are taken modulo it. */
  b->capacity = size > 0 ? size : DEFAULT_MBOX_SLOTS;
  b->slots = calloc((size_t)b->capacity, sizeof *b->slots);
  if (b->slots == NULL) {
    free(b);
    return ERR_MEM;
  }
  InitializeSRWLock(&b->lock);
  InitializeConditionVariable(&b->not_empty);
  InitializeConditionVariable(&b->not_full);
  *mbox = b;
  return ERR_OK;
}

/* Frees the ring but not what the queued pointers refer to. No thread may still be using the
   mailbox. */
void sys_mbox_free(sys_mbox_t *mbox) {
  free((*mbox)->slots);
  free(*mbox);
  *mbox = NULL;
}

static int mbox_has_room(void *arg) {
  struct sys_mbox *b = arg;
  return b->count < b->capacity;
}

static int mbox_has_message(void *arg) { return ((struct sys_mbox *)arg)->count > 0; }

/* Both with the lock held and the condition checked. */
static void mbox_push(struct sys_mbox *b, void *msg) {
  /* The tail wraps round the ring: with capacity 128, head 126 and count 3, the message goes into
     slot 129 % 128 = 1. */
  b->slots[(b->head + b->count) % b->capacity] = msg;
  b->count++;
}

static void *mbox_pop(struct sys_mbox *b) {
  void *msg = b->slots[b->head];
  b->head = (b->head + 1) % b->capacity;
  b->count--;
  return msg;
}

/* Blocks without a time limit while the mailbox is full, so the fetching thread must not post here
   to its own full mailbox. */
void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  struct sys_mbox *b = *mbox;
  AcquireSRWLockExclusive(&b->lock);
  wait_until(&b->not_full, &b->lock, mbox_has_room, b, 0);
  mbox_push(b, msg);
  ReleaseSRWLockExclusive(&b->lock);
  WakeConditionVariable(&b->not_empty);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  struct sys_mbox *b = *mbox;
  AcquireSRWLockExclusive(&b->lock);
  /* A full mailbox gives ERR_MEM at once and the message stays with the caller. */
  if (!mbox_has_room(b)) {
    ReleaseSRWLockExclusive(&b->lock);
    return ERR_MEM;
  }
  mbox_push(b, msg);
  ReleaseSRWLockExclusive(&b->lock);
  WakeConditionVariable(&b->not_empty);
  return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  struct sys_mbox *b = *mbox;
  AcquireSRWLockExclusive(&b->lock);
  u32_t waited = wait_until(&b->not_empty, &b->lock, mbox_has_message, b, timeout);
  /* On a timeout there is nothing to pop, and the caller receives NULL. */
  void *got = waited == SYS_ARCH_TIMEOUT ? NULL : mbox_pop(b);
  ReleaseSRWLockExclusive(&b->lock);
  if (waited != SYS_ARCH_TIMEOUT) {
    WakeConditionVariable(&b->not_full);
  }
  /* A NULL `msg` is allowed: the message is still removed, and its pointer is dropped. */
  if (msg != NULL) {
    *msg = got;
  }
  return waited;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  struct sys_mbox *b = *mbox;
  AcquireSRWLockExclusive(&b->lock);
  if (!mbox_has_message(b)) {
    ReleaseSRWLockExclusive(&b->lock);
    /* `*msg` is left untouched when the mailbox is empty, unlike a timed-out fetch. */
    return SYS_MBOX_EMPTY;
  }
  void *got = mbox_pop(b);
  ReleaseSRWLockExclusive(&b->lock);
  WakeConditionVariable(&b->not_full);
  if (msg != NULL) {
    *msg = got;
  }
  return 0;
}

struct thread_start {
  lwip_thread_fn fn;
  void *arg;
};

/* Copies the start record to its own stack and frees it before running `fn`, which may never
   return. */
static unsigned __stdcall thread_main(void *p) {
  struct thread_start start = *(struct thread_start *)p;
  free(p);
  start.fn(start.arg);
  return 0;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn fn, void *arg, int stacksize, int prio) {
  LWIP_UNUSED_ARG(name);
  LWIP_UNUSED_ARG(prio);
  /* On the heap because this function can return before the new thread has read the record;
     thread_main frees it. */
  struct thread_start *start = malloc(sizeof *start);
  LWIP_ASSERT("sys_thread_new: out of memory", start != NULL);
  start->fn = fn;
  start->arg = arg;
  /* A stack size of 0 selects the executable's default. */
  uintptr_t handle = _beginthreadex(NULL, stacksize > 0 ? (unsigned)stacksize : 0, thread_main, start, 0, NULL);
  LWIP_ASSERT("sys_thread_new: _beginthreadex failed", handle != 0);
  return (sys_thread_t)handle;
}

/* SYS_ARCH_PROTECT nests, and SRW locks do not: the owning thread only counts. */
static SRWLOCK protect_lock = SRWLOCK_INIT;
/* Thread id of the holder, or 0 when free. It can be read without the lock: only the running
   thread ever stores its own id, so a match proves that it already holds the lock. */
static volatile LONG protect_owner;
static int protect_depth;

sys_prot_t sys_arch_protect(void) {
  LONG self = (LONG)GetCurrentThreadId();
  if (InterlockedCompareExchange(&protect_owner, 0, 0) != self) {
    AcquireSRWLockExclusive(&protect_lock);
    InterlockedExchange(&protect_owner, self);
  }
  /* Returns the depth before this call, which the caller hands back to sys_arch_unprotect: 0 for
     the outermost call, 1 for one nested inside it. */
  return protect_depth++;
}

void sys_arch_unprotect(sys_prot_t depth) {
  protect_depth = depth;
  if (depth == 0) {
    /* Cleared before the release; afterwards it could wipe out the id of the next owner. */
    InterlockedExchange(&protect_owner, 0);
    ReleaseSRWLockExclusive(&protect_lock);
  }
}

/* The core lock, with its holder remembered so that lwIP can check every raw-API call. */
static volatile LONG core_holder;
/* 0 until lwIP's thread marks itself, which is what switches the core-lock check on. */
static volatile LONG tcpip_thread;

void sys_lock_tcpip_core(void) {
  sys_mutex_lock(&lock_tcpip_core);
  InterlockedExchange(&core_holder, (LONG)GetCurrentThreadId());
}

void sys_unlock_tcpip_core(void) {
  /* Must come while the mutex is still held, or it could erase the id that the next holder has
     just stored. */
  InterlockedExchange(&core_holder, 0);
  sys_mutex_unlock(&lock_tcpip_core);
}

void sys_mark_tcpip_thread(void) { InterlockedExchange(&tcpip_thread, (LONG)GetCurrentThreadId()); }

void sys_check_core_locking(void) {
  /* Exchanging 0 for 0 changes nothing and serves as an atomic read. Once the mark is set, even
     lwIP's own thread must hold the core lock to pass the check below. */
  if (InterlockedCompareExchange(&tcpip_thread, 0, 0) == 0) {
    return; /* before tcpip_init: single-threaded set-up */
  }
  LWIP_ASSERT("lwIP called without the core lock",
              InterlockedCompareExchange(&core_holder, 0, 0) == (LONG)GetCurrentThreadId());
}
