#ifndef OSTRELIN_PUSH_PEER_H
#define OSTRELIN_PUSH_PEER_H

#include <stddef.h>

#include "common/sizes.h"
#include "push/bound.h"

/* An end of a connection as /proc/self/net/tcp and tcp6 write it: ADDRESS:PORT in hexadecimal. */
enum { push_peer_end_size = 32 + 1 + 4 + 1 };

/*
 * Whether LINE (N bytes, without its newline) of such a table is the
 * socket whose own end is LOCAL and whose other end is REMOTE; its
 * owner's uid then in *UID.
 */
bool push_peer_row(const char *line, size_t n, const char *local, const char *remote,
    unsigned long *uid);

/*
 * Whether the other end of the connection FD is a socket of root's or of
 * this process's own user, as the kernel's tables of sockets say: any
 * local user may listen on a loopback port above 1023 and so receive what
 * plain http sends; false with ERROR set where it is another user's
 * or cannot be told.  URL names the peer in ERROR.
 */
bool push_peer_root_or_me(int fd, const char *url, char (&error)[error_size]);

#endif
