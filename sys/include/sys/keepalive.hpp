// TCP keepalive on a connection, so that a peer that vanished without a
// word (a partition, a reset that never arrived) is found out by the
// kernel within minutes instead of never.
#pragma once

namespace sys {

// Probes after 60 idle seconds, every 10 seconds, 6 unanswered ending the
// connection: a dead peer is known about two minutes after the last byte.
inline constexpr int keepalive_idle_seconds = 60;
inline constexpr int keepalive_interval_seconds = 10;
inline constexpr int keepalive_probes = 6;

// Turns keepalive on for the TCP socket fd with the timings above; false
// with errno set when fd is no TCP socket or a setting fails.
bool keep_alive(int fd);

}  // namespace sys
