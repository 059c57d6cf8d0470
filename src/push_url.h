#ifndef OSTRELIN_PUSH_URL_H
#define OSTRELIN_PUSH_URL_H

#include <sys/socket.h>

#include "push.h"

/*
 * The push's URL, the addresses that its host resolves to, and whether
 * those are this host's, which plain http may be sent to without asking.
 */

/* URL's parts, from the command line. */
struct push_target {
	const char *url;
	bool tls;
	char host[256];
	char port[8];
	const char *path;
};

/* URL's parts; false with WHY for one that is not http:// or https:// with a host. */
bool split_url(const char *url, push_target *t, char (&why)[push_why_size]);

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
 * WHY set.
 */
bool resolve(const push_target *t, long long deadline, push_addresses *a,
    char (&why)[push_why_size]);

/* Whether every one of the addresses is this host's: 127.0.0.0/8 or ::1. */
bool this_host(const push_addresses *a);

#endif
