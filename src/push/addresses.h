#ifndef OSTRELIN_PUSH_ADDRESSES_H
#define OSTRELIN_PUSH_ADDRESSES_H

#include <sys/socket.h>

#include "common/sizes.h"
#include "push/url.h"

/* The addresses of a host, in the resolver's order. */
enum { push_max_addresses = 16 };
struct push_addresses {
	int count;
	struct sockaddr_storage address[push_max_addresses];
	socklen_t length[push_max_addresses];
};

/*
 * T's host's addresses, looked up in a child of the push so that name
 * servers that never answer hold it no longer than DEADLINE; false with
 * ERROR set.
 */
bool resolve(const push_target *t, long long deadline, push_addresses *a,
    char (&error)[error_size]);

/*
 * Whether every one of the addresses is this host's, 127.0.0.0/8 or ::1,
 * which plain http may be sent to without asking.
 */
bool all_loopback(const push_addresses *a);

#endif
