// lwIP's operating-system layer of the Windows build (third_party/lwip-port-win32), through lwIP's
// own sys API: what the tcpip thread and the core lock rely on.
#include <gtest/gtest.h>

#include <thread>

#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"

namespace {

// Only a bound for a test that went wrong: nothing here is expected to take long.
constexpr u32_t kGenerousMs = 10000;

int tag(int i) { return 100 + i; }
void* asMsg(int& v) { return &v; }

TEST(LwipPort, MailboxKeepsOrderAndRefusesWhenFull) {
  sys_mbox_t box;
  ASSERT_EQ(sys_mbox_new(&box, 3), ERR_OK);
  int v[4] = {tag(0), tag(1), tag(2), tag(3)};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sys_mbox_trypost(&box, asMsg(v[i])), ERR_OK) << i;
  EXPECT_EQ(sys_mbox_trypost(&box, asMsg(v[3])), ERR_MEM);
  for (int i = 0; i < 3; ++i) {
    void* got = nullptr;
    ASSERT_EQ(sys_arch_mbox_tryfetch(&box, &got), 0u) << i;
    EXPECT_EQ(got, &v[i]);
  }
  void* got = nullptr;
  EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &got), SYS_MBOX_EMPTY);
  EXPECT_EQ(sys_arch_mbox_fetch(&box, &got, 1), SYS_ARCH_TIMEOUT);
  // The ring wraps: the slots freed at the front take new messages.
  ASSERT_EQ(sys_mbox_trypost(&box, asMsg(v[3])), ERR_OK);
  ASSERT_NE(sys_arch_mbox_fetch(&box, &got, kGenerousMs), SYS_ARCH_TIMEOUT);
  EXPECT_EQ(got, &v[3]);
  sys_mbox_free(&box);
  EXPECT_FALSE(sys_mbox_valid(&box));
}

TEST(LwipPort, BlockedPostAndFetchWakeEachOther) {
  sys_mbox_t box;
  ASSERT_EQ(sys_mbox_new(&box, 1), ERR_OK);
  int first = tag(1), second = tag(2);
  sys_mbox_post(&box, &first);
  // The box is full: this post waits for the fetch below, and the fetch after it waits for the post.
  std::thread poster([&] { sys_mbox_post(&box, &second); });
  void* got = nullptr;
  ASSERT_NE(sys_arch_mbox_fetch(&box, &got, 0), SYS_ARCH_TIMEOUT);
  EXPECT_EQ(got, &first);
  ASSERT_NE(sys_arch_mbox_fetch(&box, &got, 0), SYS_ARCH_TIMEOUT);
  EXPECT_EQ(got, &second);
  poster.join();
  sys_mbox_free(&box);
}

TEST(LwipPort, SemaphoreCounts) {
  sys_sem_t sem;
  ASSERT_EQ(sys_sem_new(&sem, 2), ERR_OK);
  EXPECT_NE(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);
  EXPECT_NE(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);
  EXPECT_EQ(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);
  std::thread signaller([&] { sys_sem_signal(&sem); });
  EXPECT_NE(sys_arch_sem_wait(&sem, 0), SYS_ARCH_TIMEOUT);
  signaller.join();
  EXPECT_EQ(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);
  sys_sem_free(&sem);
}

TEST(LwipPort, ProtectionNestsOnOneThreadAndIsReleasedByTheOutermost) {
  sys_prot_t outer = sys_arch_protect();
  sys_prot_t inner = sys_arch_protect();  // would deadlock if it did not nest
  sys_arch_unprotect(inner);
  sys_arch_unprotect(outer);
  bool entered = false;
  std::thread other([&] {
    sys_prot_t p = sys_arch_protect();  // would wait forever if the outermost had not released
    entered = true;
    sys_arch_unprotect(p);
  });
  other.join();
  EXPECT_TRUE(entered);
}

// The tcpip thread starts, runs callbacks and timers with the core lock held (lwIP checks it on every
// call and would abort), and another thread can take the lock for the raw API.
TEST(LwipPort, TcpipThreadRunsCallbacksAndTimersUnderTheCoreLock) {
  sys_sem_t started;
  ASSERT_EQ(sys_sem_new(&started, 0), ERR_OK);
  tcpip_init([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &started);
  ASSERT_NE(sys_arch_sem_wait(&started, kGenerousMs), SYS_ARCH_TIMEOUT);

  struct Probe {
    sys_sem_t done;
    std::thread::id ranOn;
  } probe;
  ASSERT_EQ(sys_sem_new(&probe.done, 0), ERR_OK);
  ASSERT_EQ(tcpip_callback(
                [](void* arg) {
                  auto* p = static_cast<Probe*>(arg);
                  p->ranOn = std::this_thread::get_id();
                  // A timer set from the tcpip thread fires there later.
                  sys_timeout(
                      5, [](void* a) { sys_sem_signal(&static_cast<Probe*>(a)->done); }, p);
                },
                &probe),
            ERR_OK);
  ASSERT_NE(sys_arch_sem_wait(&probe.done, kGenerousMs), SYS_ARCH_TIMEOUT);
  EXPECT_NE(probe.ranOn, std::this_thread::get_id());

  LOCK_TCPIP_CORE();
  tcp_pcb* pcb = tcp_new();
  ASSERT_NE(pcb, nullptr);
  EXPECT_EQ(tcp_bind(pcb, IP_ANY_TYPE, 0), ERR_OK);
  EXPECT_NE(pcb->local_port, 0);
  EXPECT_EQ(tcp_close(pcb), ERR_OK);
  UNLOCK_TCPIP_CORE();

  sys_sem_free(&probe.done);
  sys_sem_free(&started);
}

}  // namespace
