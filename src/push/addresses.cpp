/*
 * Turns a push target's host into socket addresses and tells whether all of them are loopback.
 * getaddrinfo takes no time limit, so it runs in a child under push_run, which is given the
 * deadline. The child writes one whole push_addresses to standard output, or the resolver's error
 * text to standard error; the parent checks status and size before copying it out.
 */
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <netinet/in.h>
#include <unistd.h>

#include "push/addresses.h"
#include "push/bound.h"
#include "push/child.h"

/* The child's lookup: the resolver's answer on its standard output. */
static void
look_up(void *arg)
{
	const auto *t = static_cast<const push_target *>(arg);
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV;
	struct addrinfo *found = nullptr;
	// Static storage starts zeroed, so unfilled slots cross the pipe as zeros, not stray stack
	// bytes.
	static push_addresses a;
	const int lookup_status = getaddrinfo(t->host, t->port, &hints, &found);
	a.count = 0;
	for (const struct addrinfo *i = found; lookup_status == 0 && i != nullptr; i = i->ai_next)
		if (a.count < push_max_addresses && i->ai_addrlen <= sizeof(a.address[0])) {
			memcpy(&a.address[a.count], i->ai_addr, i->ai_addrlen);
			a.length[a.count++] = i->ai_addrlen;
		}
	if (lookup_status == 0)
		freeaddrinfo(found);
	/* The error's text, or the addresses, in one write to the pipe. */
	if (lookup_status != 0)
		(void)dprintf(2, "%s", gai_strerror(lookup_status));
	else if (write(1, &a, sizeof(a)) != static_cast<ssize_t>(sizeof(a)))
		_exit(1);
	_exit(lookup_status != 0 ? 2 : 0);
}

bool
resolve(const push_target *t, long long deadline, push_addresses *a,
    char (&error)[error_size])
{
	static_assert(sizeof(push_addresses) < push_answer_size, "the addresses fit a child's answer");
	const push_job job = {nullptr, look_up, const_cast<push_target *>(t)};
	static push_child c;
	const int status = push_run(&job, "", 0, &c, nullptr, deadline, error);
	if (status == -2)
		return false;
	if (status == -1) {
		(void)snprintf(error, sizeof(error), "cannot find %s within %d s", t->host,
		    push_bound_seconds);
		return false;
	}
	// Only a full struct is an answer: a shorter one would leave part of it unset.
	if (status != 0 || c.got[0] != sizeof(*a)) {
		(void)snprintf(error, sizeof(error), "cannot find %s: %s", t->host,
		    c.err[0] != '\0' ? c.err : "the name lookup failed");
		return false;
	}
	memcpy(a, c.out, sizeof(*a));
	if (a->count == 0) {
		(void)snprintf(error, sizeof(error), "cannot find %s: it has no address", t->host);
		return false;
	}
	return true;
}

bool
all_loopback(const push_addresses *a)
{
	for (int i = 0; i < a->count; i++) {
		const auto *v4 = reinterpret_cast<const struct sockaddr_in *>(&a->address[i]);
		const auto *v6 = reinterpret_cast<const struct sockaddr_in6 *>(&a->address[i]);
		const bool loopback = a->address[i].ss_family == AF_INET ?
		    (ntohl(v4->sin_addr.s_addr) >> 24) == 127 :
		    a->address[i].ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
		if (!loopback)
			return false;
	}
	// An empty list skips the loop and must not pass for loopback.
	return a->count > 0;
}
