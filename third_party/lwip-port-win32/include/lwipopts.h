/* lwIP options for the Windows build. The values match those of Debian's liblwip, which the Linux
 * build links, so the stack behaves the same on both; the socket and netconn layers are left out
 * because only the raw API is used (under the core lock). */
#ifndef LUMAQ_LWIPOPTS_H
#define LUMAQ_LWIPOPTS_H

#define NO_SYS 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
/* Win64 is LLP64: no __LP64__ to key on, but pointers and doubles are 8 bytes. */
#define MEM_ALIGNMENT 8

#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define ARP_QUEUEING 1
#define ARP_QUEUE_LEN 10
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
#define IP_FORWARD 1

#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_FORWARD 1
#define MEMP_NUM_MLD6_GROUP 16
#define LWIP_IPV6_NUM_ADDRESSES 6

#define TCP_MSS 1460
#define TCP_WND 0xFFFF
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 0x1
#define TCP_SND_BUF TCP_WND
#define LWIP_TCP_KEEPALIVE 1
#define SO_REUSE 1
#define LWIP_CHECKSUM_ON_COPY 1
/* lwIP's checksum routine keeps its name but is ours (src/netstack/checksum.cpp): no algorithm of lwIP's. */
#define LWIP_CHKSUM_ALGORITHM 0

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_IPV4 1
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 1
#define LWIP_TCP 1
#define LWIP_IPV6 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 1

#define LWIP_NOASSERT_ON_ERROR 1

/* Callers take the core lock and use the raw API from their own threads; the port checks it. */
#define LWIP_TCPIP_CORE_LOCKING 1
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
void sys_mark_tcpip_thread(void);
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
void sys_lock_tcpip_core(void);
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
void sys_unlock_tcpip_core(void);
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#ifdef __cplusplus
}
#endif

#endif
