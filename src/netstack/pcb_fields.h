#pragma once
// The fields of lwIP's tcp_pcb and tcp_seg that the connection reads or sets beyond lwIP's API: they are
// lwIP's private state, laid out as in 2.1.3, and this header is the only place that names them, so that
// another lwIP version (or one built with other options) is checked here.
#include <cstdint>

#include "netstack/lwip_c.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace lumaq::netstack::pcb {

inline u16_t mss(const tcp_pcb* p) { return p->mss; }

// Congestion control.
inline tcpwnd_size_t cwnd(const tcp_pcb* p) { return p->cwnd; }
inline void setCwnd(tcp_pcb* p, tcpwnd_size_t bytes) { p->cwnd = bytes; }
inline tcpwnd_size_t ssthresh(const tcp_pcb* p) { return p->ssthresh; }
inline void setSsthresh(tcp_pcb* p, tcpwnd_size_t bytes) { p->ssthresh = bytes; }

// The receive window: what is open, its shift, and the edge last announced.
inline tcpwnd_size_t receiveWindow(const tcp_pcb* p) { return p->rcv_wnd; }
inline void setReceiveWindow(tcp_pcb* p, tcpwnd_size_t bytes) { p->rcv_wnd = bytes; }
inline void setReceiveScale(tcp_pcb* p, u8_t shift) { p->rcv_scale = shift; }
inline u32_t receiveNext(const tcp_pcb* p) { return p->rcv_nxt; }
inline u32_t announcedEdge(const tcp_pcb* p) { return p->rcv_ann_right_edge; }

// The send side: sequence numbers, lwIP's send buffer and the pbuf count it checks in tcp_write.
inline u32_t lastAck(const tcp_pcb* p) { return p->lastack; }
inline u32_t sendNext(const tcp_pcb* p) { return p->snd_nxt; }
inline tcpwnd_size_t peerWindow(const tcp_pcb* p) { return p->snd_wnd; }
inline u32_t bufferedEnd(const tcp_pcb* p) { return p->snd_lbb; }
inline tcpwnd_size_t sendBuffer(const tcp_pcb* p) { return p->snd_buf; }
inline void growSendBuffer(tcp_pcb* p, tcpwnd_size_t by) { p->snd_buf += by; }
inline u16_t queueLength(const tcp_pcb* p) { return p->snd_queuelen; }
inline void setQueueLength(tcp_pcb* p, u16_t pbufs) { p->snd_queuelen = pbufs; }

// Timers: the retransmission timeout in coarse ticks, how often the segment at the ACK was resent, and the
// round trip being timed.
inline void setRetransmitTicks(tcp_pcb* p, s16_t ticks) { p->rto = ticks; }
inline u8_t resends(const tcp_pcb* p) { return p->nrtx; }
inline void stopRoundTripTiming(tcp_pcb* p) { p->rttest = 0; }

inline u16_t localPort(const tcp_pcb* p) { return p->local_port; }
inline u16_t remotePort(const tcp_pcb* p) { return p->remote_port; }
inline const ip4_addr_t* remoteAddr(const tcp_pcb* p) { return ip_2_ip4(&p->remote_ip); }

// Segments. A sent one's header is in network order; lwIP turns an arriving one's to host order in place.
inline u32_t sentStart(const tcp_seg* seg) { return lwip_ntohl(seg->tcphdr->seqno); }
inline u32_t sentEnd(const tcp_seg* seg) { return sentStart(seg) + TCP_TCPLEN(seg); }
inline u32_t receivedStart(const tcp_seg* seg) { return seg->tcphdr->seqno; }
inline u32_t receivedEnd(const tcp_seg* seg) { return receivedStart(seg) + TCP_TCPLEN(seg); }
inline tcp_seg** nextLink(tcp_seg* seg) { return &seg->next; }
inline const tcp_seg* next(const tcp_seg* seg) { return seg->next; }
// The interface still holds its pbuf from an earlier send; tcp_rexmit leaves such a segment alone too.
inline bool payloadShared(const tcp_seg* seg) { return seg->p->ref != 1; }

inline const tcp_seg* firstUnacked(const tcp_pcb* p) { return p->unacked; }
inline tcp_seg** unackedLink(tcp_pcb* p) { return &p->unacked; }
inline const tcp_seg* firstOutOfOrder(const tcp_pcb* p) { return p->ooseq; }

// Takes the segment at `link` (in the unacked queue) into the unsent one, in order, as tcp_rexmit does.
inline void moveToUnsent(tcp_pcb* p, tcp_seg** link) {
  tcp_seg* seg = *link;
  *link = seg->next;
  tcp_seg** at = &p->unsent;
  while (*at != nullptr && TCP_SEQ_LT(sentStart(*at), sentStart(seg))) at = &(*at)->next;
  seg->next = *at;
  *at = seg;
  if (seg->next == nullptr) p->unsent_oversize = 0;
}

}  // namespace lumaq::netstack::pcb
