/*
 * Splits a push URL into scheme, host, port and path, turns the host into socket addresses and
 * tells whether they are all loopback. split_url fills the push_target that resolve reads; resolve
 * runs look_up through push_run, and one push_addresses struct comes back as raw bytes on the
 * child's standard output. this_host then judges that struct by its addresses, not by the host's
 * name.
 */
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <netinet/in.h>
#include <unistd.h>

#include "push_child.h"
#include "push_url.h"

/* The host and port of AUTHORITY, LEN bytes: [v6]:port, name:port, or either alone. */
static bool
split_authority(const char *authority, size_t len, push_target *t)
{
	const char *end = authority + len;
	const char *host = authority;
	const char *colon;
	// "[::1]:8080" gives host "::1" and port "8080"; after the bracket only a colon or the end may
	// follow.
	if (*host == '[') {
		const auto *close = static_cast<const char *>(memchr(host, ']', len));
		if (close == nullptr || (close + 1 != end && close[1] != ':'))
			return false;
		host++;
		colon = close + 1 != end ? close + 1 : nullptr;
		end = close;
	} else {
		colon = static_cast<const char *>(memchr(host, ':', len));
		if (colon != nullptr)
			end = colon;
	}
	const auto hlen = static_cast<size_t>(end - host);
	// The default port depends on t->tls, so split_url sets that first.
	const char *port = colon != nullptr ? colon + 1 : (t->tls ? "443" : "80");
	// Counted to the authority's end, as the URL may go on: in "h:80/x" the port's length is 2.
	const size_t plen = colon != nullptr ? static_cast<size_t>(authority + len - port) :
					       strlen(port);
	// Each limit leaves a byte for the NUL: at most 255 bytes of host and 7 digits of port.
	if (hlen == 0 || hlen >= sizeof(t->host) || plen == 0 || plen >= sizeof(t->port) ||
	    strspn(port, "0123456789") < plen)
		return false;
	memcpy(t->host, host, hlen);
	t->host[hlen] = '\0';
	memcpy(t->port, port, plen);
	t->port[plen] = '\0';
	/* The resolver would take a larger number modulo 65536: another port. */
	const long number = strtol(t->port, nullptr, 10);
	return number >= 1 && number <= 65535;
}

// WHY is written before the checks, so every false return has its message.
bool
split_url(const char *url, push_target *t, char (&why)[push_why_size])
{
	(void)snprintf(why, sizeof(why), "%s: not an http:// or https:// URL with a host", url);
	// url and path point into the caller's string, which must outlive T.
	t->url = url;
	/* It goes into the request line and the client's configuration as it is. */
	for (const char *c = url; *c != '\0'; c++)
		if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f)
			return false;
	t->tls = strncmp(url, "https://", 8) == 0;
	if (!t->tls && strncmp(url, "http://", 7) != 0)
		return false;
	const char *authority = url + (t->tls ? 8 : 7);
	const size_t len = strcspn(authority, "/?#");
	t->path = authority[len] == '/' ? authority + len : "/";
	/* A user and password in the URL would reach the peer before any check. */
	return len > 0 && memchr(authority, '@', len) == nullptr &&
	    split_authority(authority, len, t);
}

/* The child's lookup: the resolver's answer on its standard output. */
static void
look_up(void *arg)
{
	const auto *t = static_cast<const push_target *>(arg);
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_NUMERICSERV;
	struct addrinfo *found = nullptr;
	static push_addresses a;
	const int error = getaddrinfo(t->host, t->port, &hints, &found);
	a.count = 0;
	for (const struct addrinfo *i = found; error == 0 && i != nullptr; i = i->ai_next)
		if (a.count < push_max_addresses && i->ai_addrlen <= sizeof(a.address[0])) {
			memcpy(&a.address[a.count], i->ai_addr, i->ai_addrlen);
			// Addresses beyond push_max_addresses are dropped, the resolver's first ones kept.
			a.length[a.count++] = i->ai_addrlen;
		}
	if (error == 0)
		freeaddrinfo(found);
	/* The error's text, or the addresses, in one write to the pipe. */
	if (error != 0)
		(void)dprintf(2, "%s", gai_strerror(error));
	else if (write(1, &a, sizeof(a)) != static_cast<ssize_t>(sizeof(a)))
		_exit(1);
	// _exit, so that no exit handlers or stdio buffers taken over from the parent run or flush
	// here.
	_exit(error != 0 ? 2 : 0);
}

bool
resolve(const push_target *t, long long deadline, push_addresses *a,
    char (&why)[push_why_size])
{
	static_assert(sizeof(push_addresses) < push_answer_size, "the addresses fit a child's answer");
	const push_job job = {nullptr, look_up, const_cast<push_target *>(t)};
	static push_child c;
	const int status = push_run(&job, "", 0, &c, nullptr, deadline, why);
	if (status == -2)
		return false;
	if (status == -1) {
		(void)snprintf(why, sizeof(why), "cannot find %s within %d s", t->host,
		    push_bound_seconds);
		return false;
	}
	// Only an answer of exactly the struct's size is copied out below.
	if (status != 0 || c.got[0] != sizeof(*a)) {
		(void)snprintf(why, sizeof(why), "cannot find %s: %s", t->host,
		    c.err[0] != '\0' ? c.err : "the name lookup failed");
		return false;
	}
	memcpy(a, c.out, sizeof(*a));
	if (a->count == 0) {
		(void)snprintf(why, sizeof(why), "cannot find %s: it has no address", t->host);
		return false;
	}
	return true;
}

bool
this_host(const push_addresses *a)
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
	// An empty list is not this host.
	return a->count > 0;
}
