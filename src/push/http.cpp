/*
 * Builds the push's POST as one block of bytes, sends such a block over plain TCP and picks the
 * final status code out of the answer. Sending connects first, then checks the peer's owner where
 * asked, and only then writes, so a refused peer gets no byte of the request. Sockets stay
 * non-blocking, and each wait is a poll for what is left of one shared deadline. The answer's
 * parser keeps no state: it runs again from the start as the buffer grows.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <sys/socket.h>
#include <unistd.h>

#include "push/http.h"
#include "push/peer.h"

size_t
make_request(char (&request)[push_request_size], const push_target *t, const char *token,
    const char *body, size_t len, char (&error)[error_size])
{
	// A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
	// from the port's: ::1 and 80 give [::1]:80.
	const bool v6 = strchr(t->host, ':') != nullptr;
	const int head = snprintf(request, sizeof(request),
	    "POST %s HTTP/1.1\r\nHost: %s%s%s:%s\r\nAuthorization: Bearer %s\r\n"
	    "Content-Type: text/plain; version=0.0.4\r\nContent-Length: %zu\r\n"
	    "Connection: close\r\n\r\n",
	    t->path, v6 ? "[" : "", t->host, v6 ? "]" : "", t->port, token, len);
	// snprintf returns the length that the uncut head needs, so the sum is checked before the body
	// is copied.
	if (head < 0 || static_cast<size_t>(head) + len > sizeof(request)) {
		(void)snprintf(error, sizeof(error), "%s: the request is too long", t->url);
		return 0;
	}
	// The body starts over the null that ended the head: the request is counted bytes, not a C
	// string.
	memcpy(request + head, body, len);
	return static_cast<size_t>(head) + len;
}

/* The status code of the status line LINE (LEN bytes, up to its line end), or 0. */
static int
status_line_code(const char *line, size_t len)
{
	/* HTTP/1.x, a blank, three digits and a blank (the reason may be empty). */
	if (len < 13 || memcmp(line, "HTTP/1.", 7) != 0 || (line[7] != '0' && line[7] != '1') ||
	    line[8] != ' ' || line[12] != ' ')
		return 0;
	for (size_t i = 9; i < 12; i++)
		if (line[i] < '0' || line[i] > '9')
			return 0;
	if (memchr(line, '\0', len) != nullptr)
		return 0;
	// '4', '0', '4' give 404; 099 passes the digit test but falls to 0 here.
	const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
	return code >= 100 && code <= 599 ? code : 0;
}

int
answer_status(const char *answer, size_t len)
{
	size_t at = 0;
	for (;;) {
		const auto *nl = static_cast<const char *>(memchr(answer + at, '\n', len - at));
		if (nl == nullptr)
			return -1;
		const auto n = static_cast<size_t>(nl - (answer + at));
		// The test of n keeps nl[-1] from reading before the line when it is empty.
		const int code = status_line_code(answer + at, n > 0 && nl[-1] == '\r' ? n - 1 : n);
		if (code == 0 || code >= 200)
			return code;
		/* An interim answer: its head ends at an empty line, then the next. */
		for (at = static_cast<size_t>(nl - answer) + 1;;) {
			const auto *end = static_cast<const char *>(memchr(answer + at, '\n', len - at));
			if (end == nullptr)
				return -1;
			const auto line = static_cast<size_t>(end - (answer + at));
			// For "HTTP/1.1 100 Continue", CR LF, CR LF, AT goes from 23 to 25, where the next
			// status line starts.
			at = static_cast<size_t>(end - answer) + 1;
			if (line == 0 || (line == 1 && end[-1] == '\r'))
				break;
		}
	}
}

/* A connection to one of the addresses by DEADLINE, or -1 with ERROR set. */
static int
connect_to(const push_target *t, const push_addresses *a, long long deadline,
    char (&error)[error_size])
{
	// Reported as it stands when the list of addresses is empty.
	int last = ECONNREFUSED;
	for (int i = 0; i < a->count; i++) {
		const auto *address = reinterpret_cast<const struct sockaddr *>(&a->address[i]);
		const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (fd == -1) {
			last = errno;
			continue;
		}
		int so = 0;
		socklen_t solen = sizeof(so);
		struct pollfd c = {fd, POLLOUT, 0};
		/* Its error is read once, when it is done: reading it clears it. */
		const bool connecting = connect(fd, address, a->length[i]) == 0 || errno == EINPROGRESS;
		// A connect that failed at once also becomes -1, with errno still holding its reason for
		// the branch below.
		const int ready = connecting ? poll(&c, 1, push_left_ms(deadline)) : -1;
		if (ready == 0)
			so = ETIMEDOUT;
		else if (ready == -1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &solen) == -1)
			so = errno;
		if (so == 0)
			return fd;
		// Only the last address's failure reaches the message.
		last = so;
		(void)close(fd);
	}
	if (last == ETIMEDOUT)
		(void)snprintf(error, sizeof(error), "no answer from %s within %d s", t->url,
		    push_bound_seconds);
	else
		(void)snprintf(error, sizeof(error), "cannot connect to %s: %s", t->url, strerror(last));
	return -1;
}

bool
send_plain(const push_target *t, const push_addresses *a, bool root_or_me_only, const char *request,
    size_t len, long long deadline, int *code, char (&error)[error_size])
{
	const int fd = connect_to(t, a, deadline, error);
	if (fd == -1)
		return false;
	/* Judged on the connection itself, so that no listener can come between. */
	if (root_or_me_only && !push_peer_root_or_me(fd, t->url, error)) {
		(void)close(fd);
		return false;
	}
	(void)snprintf(error, sizeof(error), "no answer from %s within %d s", t->url,
	    push_bound_seconds);
	for (size_t sent = 0; sent < len;) {
		struct pollfd w = {fd, POLLOUT, 0};
		if (poll(&w, 1, push_left_ms(deadline)) <= 0) {
			(void)close(fd);
			return false;
		}
		const ssize_t n = write(fd, request + sent, len - sent);
		if (n == -1 && errno != EINTR && errno != EAGAIN) {
			(void)snprintf(error, sizeof(error), "cannot send to %s: %s", t->url, strerror(errno));
			(void)close(fd);
			return false;
		}
		// A short write moves on by what was taken; EINTR and EAGAIN add nothing and poll again.
		sent += n > 0 ? static_cast<size_t>(n) : 0;
	}
	static char answer[4096];
	size_t got = 0;
	// Stops at the final status line; the rest of the answer is not needed.
	while (got < sizeof(answer) && answer_status(answer, got) == -1) {
		struct pollfd r = {fd, POLLIN, 0};
		if (poll(&r, 1, push_left_ms(deadline)) <= 0) {
			(void)close(fd);
			return false;
		}
		const ssize_t n = read(fd, answer + got, sizeof(answer) - got);
		if (n == 0 || (n == -1 && errno != EINTR && errno != EAGAIN))
			break;
		got += n > 0 ? static_cast<size_t>(n) : 0;
	}
	(void)close(fd);
	*code = answer_status(answer, got);
	// Both 0 and -1, an answer cut short, end here and replace the timeout message set earlier.
	if (*code <= 0) {
		(void)snprintf(error, sizeof(error), "%s gave no HTTP answer", t->url);
		return false;
	}
	return true;
}
