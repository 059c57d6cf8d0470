#ifndef OSTRELIN_PUSH_PEER_H
#define OSTRELIN_PUSH_PEER_H

#include <stddef.h>

#include "push.h"

/*
 * Who took a connection to this host: any local user may listen on a
 * loopback port above 1023, and so receive what plain http sends.  The
 * kernel's tables of TCP sockets (/proc/self/net/tcp and tcp6) say, in
 * their uid column, whose socket the other end is.
 */

/* An end of a connection as the tables write it: ADDRESS:PORT in hexadecimal. */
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
 * this process's own user; false with WHY set where it is another user's
 * or cannot be told.  URL names the peer in WHY.
 */
bool push_peer_ours(int fd, const char *url, char (&why)[push_why_size]);

#endif
