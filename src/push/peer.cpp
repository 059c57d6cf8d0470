#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "push/peer.h"

bool
push_peer_row(const char *line, size_t n, const char *local, const char *remote,
    unsigned long *uid)
{
	/* "sl: local remote st tx:rx tr:when retrnsmt uid ...", split by blanks. */
	const char *field[8];
	size_t len[8];
	size_t at = 0;
	for (int i = 0; i < 8; i++) {
		while (at < n && line[at] == ' ')
			at++;
		field[i] = line + at;
		while (at < n && line[at] != ' ')
			at++;
		len[i] = static_cast<size_t>(line + at - field[i]);
		if (len[i] == 0)
			return false;
	}
	if (len[1] != strlen(local) || memcmp(field[1], local, len[1]) != 0 ||
	    len[2] != strlen(remote) || memcmp(field[2], remote, len[2]) != 0 || len[7] > 10)
		return false;
	unsigned long value = 0;
	for (size_t i = 0; i < len[7]; i++) {
		if (field[7][i] < '0' || field[7][i] > '9')
			return false;
		value = value * 10 + static_cast<unsigned long>(field[7][i] - '0');
	}
	*uid = value;
	return true;
}

/*
 * ADDRESS as the tables write it: each 32-bit word of the address as the
 * kernel holds it, in this machine's byte order, then the port; an IPv4
 * address as IPv6 maps it where MAPPED.
 */
static void
end_text(const struct sockaddr_storage *address, bool mapped, char (&text)[push_peer_end_size])
{
	if (address->ss_family == AF_INET && !mapped) {
		const auto *v4 = reinterpret_cast<const struct sockaddr_in *>(address);
		(void)snprintf(text, sizeof(text), "%08X:%04X", v4->sin_addr.s_addr, ntohs(v4->sin_port));
		return;
	}
	struct in6_addr a = {};
	unsigned port = 0;
	if (address->ss_family == AF_INET) {
		const auto *v4 = reinterpret_cast<const struct sockaddr_in *>(address);
		a.s6_addr[10] = a.s6_addr[11] = 0xff;
		memcpy(&a.s6_addr[12], &v4->sin_addr.s_addr, 4);
		port = ntohs(v4->sin_port);
	} else {
		const auto *v6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
		a = v6->sin6_addr;
		port = ntohs(v6->sin6_port);
	}
	uint32_t word[4];
	memcpy(word, a.s6_addr, sizeof(word));
	(void)snprintf(text, sizeof(text), "%08X%08X%08X%08X:%04X", word[0], word[1], word[2], word[3],
	    port);
}

/* The owner of the socket LOCAL-REMOTE in the table TABLE into *UID: false where it has none. */
static bool
find_row(const char *table, const char *local, const char *remote, unsigned long *uid)
{
	const int fd = open(table, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	static char buf[65536];
	size_t have = 0;
	bool found = false;
	for (;;) {
		const ssize_t n = read(fd, buf + have, sizeof(buf) - have);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		have += static_cast<size_t>(n);
		size_t start = 0;
		const char *nl;
		while (!found && (nl = static_cast<const char *>(memchr(buf + start, '\n', have - start)))) {
			found = push_peer_row(buf + start, static_cast<size_t>(nl - (buf + start)), local,
			    remote, uid);
			start = static_cast<size_t>(nl - buf) + 1;
		}
		if (found)
			break;
		/* A line longer than the buffer is no socket's. */
		if (start == 0 && have == sizeof(buf))
			start = have;
		memmove(buf, buf + start, have - start);
		have -= start;
	}
	(void)close(fd);
	return found;
}

bool
push_peer_root_or_me(int fd, const char *url, char (&error)[error_size])
{
	struct sockaddr_storage our_end = {};
	struct sockaddr_storage peer_end = {};
	socklen_t our_end_len = sizeof(our_end);
	socklen_t peer_end_len = sizeof(peer_end);
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&our_end), &our_end_len) == -1 ||
	    getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer_end), &peer_end_len) == -1) {
		(void)snprintf(error, sizeof(error), "cannot tell who listens at %s: %s", url,
		    strerror(errno));
		return false;
	}
	/* The peer socket's row has its end as local, ours as remote; IPv6 may take IPv4 too. */
	char local[push_peer_end_size];
	char remote[push_peer_end_size];
	unsigned long uid = 0;
	end_text(&peer_end, false, local);
	end_text(&our_end, false, remote);
	bool found = find_row(peer_end.ss_family == AF_INET ? "/proc/self/net/tcp" :
							       "/proc/self/net/tcp6",
	    local, remote, &uid);
	if (!found && peer_end.ss_family == AF_INET) {
		end_text(&peer_end, true, local);
		end_text(&our_end, true, remote);
		found = find_row("/proc/self/net/tcp6", local, remote, &uid);
	}
	if (!found) {
		(void)snprintf(error, sizeof(error),
		    "cannot tell who listens at %s: the kernel's tables of sockets do not say", url);
		return false;
	}
	if (uid != 0 && uid != geteuid()) {
		(void)snprintf(error, sizeof(error),
		    "%s: plain http would show the token to another user, whose program listens "
		    "there; use https, or --allow-http to send it all the same",
		    url);
		return false;
	}
	return true;
}
