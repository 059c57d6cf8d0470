/*
 * ostrelin-info-push [--allow-http] [--ca-file FILE] URL TOKEN-FILE FILE:
 * for a device that the central side cannot scrape, writes the export's
 * metrics to FILE, as ostrelin-info-export does, then posts that same text
 * to URL, the central side's import path behind vmauth, with the device's
 * token from TOKEN-FILE.  Run it from cron or a loop; a push that fails is
 * not repeated, the next one brings the device's state.
 *
 * The token goes to URL and nowhere else: no redirect is followed, https
 * is always verified (by curl or by openssl, whichever the device has;
 * neither gets the token on its command line or in its environment, only
 * on a pipe), and plain http goes to another host than this one only when
 * asked.  Everything that a push starts ends within its bound, whatever
 * the peer does.
 */
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export_text.h"
#include "safe_file.h"

/* A link that is down must not hold the next push up. */
static const int bound_seconds = 30;
static const char bound_text[] = " within 30 s";

/* The whole request: its head, the token and the metrics. */
enum { request_size = export_text_size + 8192 };

/* What a peer or a client says back: enough for a status line or a reason. */
enum { answer_size = 4096 };

[[noreturn]] static void
fail(const char *a, const char *b = "", const char *c = "", const char *d = "")
{
	(void)fprintf(stderr, "ostrelin-info-push: %s%s%s%s\n", a, b, c, d);
	exit(1);
}

/* Milliseconds, in the type that holds a 64-bit time_t on every device. */
static long long
now_ms()
{
	struct timespec t;
	(void)clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* What is left of the bound that ends at DEADLINE, for poll. */
static int
left_ms(long long deadline)
{
	const long long left = deadline - now_ms();
	return left > 0 ? static_cast<int>(left) : 0;
}

/* URL's parts, from the command line. */
struct target {
	const char *url;
	bool tls;
	char host[256];
	char port[8];
	const char *path;
};

/* The host and port of AUTHORITY, LEN bytes: [v6]:port, name:port, or either alone. */
static bool
split_authority(const char *authority, size_t len, target *t)
{
	const char *end = authority + len;
	const char *host = authority;
	const char *colon;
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
	const char *port = colon != nullptr ? colon + 1 : (t->tls ? "443" : "80");
	const size_t plen = colon != nullptr ? static_cast<size_t>(authority + len - port) :
					       strlen(port);
	if (hlen == 0 || hlen >= sizeof(t->host) || plen == 0 || plen >= sizeof(t->port) ||
	    strspn(port, "0123456789") < plen)
		return false;
	memcpy(t->host, host, hlen);
	t->host[hlen] = '\0';
	memcpy(t->port, port, plen);
	t->port[plen] = '\0';
	return true;
}

/* URL's parts; false for one that is not http:// or https:// with a host. */
static bool
split_url(const char *url, target *t)
{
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

static bool
loopback(const char *host)
{
	return strcmp(host, "localhost") == 0 || strncmp(host, "127.", 4) == 0 ||
	    strcmp(host, "::1") == 0;
}

/*
 * The device's token: one line of printable characters, from a file that
 * is opened as the export opens FILE, so that no other user can point
 * root at a file of root's and have it sent.
 */
static void
read_token(const char *file, char (&token)[1024])
{
	static char why[safe_file_why_size];
	const int fd = open_file(file, why);
	if (fd == -1)
		fail(why);
	ssize_t n;
	do
		n = read(fd, token, sizeof(token));
	while (n == -1 && errno == EINTR);
	const int error = errno;
	(void)close(fd);
	if (n == -1)
		fail("cannot read ", file, ": ", strerror(error));
	auto len = static_cast<size_t>(n);
	if (len == sizeof(token))
		fail(file, ": holds more than a token");
	while (len > 0 && (token[len - 1] == '\n' || token[len - 1] == '\r'))
		len--;
	if (len == 0)
		fail(file, ": holds no token");
	for (size_t i = 0; i < len; i++)
		if (static_cast<unsigned char>(token[i]) <= ' ' || token[i] == 0x7f)
			fail(file, ": the token is not one line of printable characters");
	token[len] = '\0';
}

/* The status code that the status line at the start of ANSWER gives, or 0. */
static int
status_code(const char *answer)
{
	if (strncmp(answer, "HTTP/1.", 7) != 0 || answer[8] != ' ')
		return 0;
	char *end;
	const long code = strtol(answer + 9, &end, 10);
	return end == answer + 12 && code >= 100 && code <= 599 ? static_cast<int>(code) : 0;
}

/* A connection to T's host within the bound, or the push fails. */
static int
connect_to(const target *t, long long deadline)
{
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *found;
	const int error = getaddrinfo(t->host, t->port, &hints, &found);
	if (error != 0)
		fail("cannot find ", t->host, ": ", gai_strerror(error));
	int last = ECONNREFUSED;
	for (const struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
		const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
		    a->ai_protocol);
		if (fd == -1)
			continue;
		int so = 0;
		socklen_t solen = sizeof(so);
		struct pollfd c = {fd, POLLOUT, 0};
		const bool started =
		    connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS;
		if (!started || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &solen) == -1)
			so = errno;
		else if (poll(&c, 1, left_ms(deadline)) <= 0)
			so = ETIMEDOUT;
		else
			(void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &solen);
		if (so == 0) {
			freeaddrinfo(found);
			return fd;
		}
		last = so;
		(void)close(fd);
	}
	freeaddrinfo(found);
	if (last == ETIMEDOUT)
		fail("no answer from ", t->url, bound_text);
	fail("cannot connect to ", t->url, ": ", strerror(last));
}

/* Plain http, spoken here: the request, then the status line of the answer. */
static int
send_plain(const target *t, const char *request, size_t len)
{
	const long long deadline = now_ms() + bound_seconds * 1000LL;
	const int fd = connect_to(t, deadline);
	for (size_t sent = 0; sent < len;) {
		struct pollfd w = {fd, POLLOUT, 0};
		if (poll(&w, 1, left_ms(deadline)) <= 0)
			fail("no answer from ", t->url, bound_text);
		const ssize_t n = write(fd, request + sent, len - sent);
		if (n == -1 && errno != EINTR && errno != EAGAIN)
			fail("cannot send to ", t->url, ": ", strerror(errno));
		sent += n > 0 ? static_cast<size_t>(n) : 0;
	}
	static char answer[answer_size];
	size_t got = 0;
	while (got < sizeof(answer) - 1 && memchr(answer, '\n', got) == nullptr) {
		struct pollfd r = {fd, POLLIN, 0};
		if (poll(&r, 1, left_ms(deadline)) <= 0)
			fail("no answer from ", t->url, bound_text);
		const ssize_t n = read(fd, answer + got, sizeof(answer) - 1 - got);
		if (n == 0 || (n == -1 && errno != EINTR && errno != EAGAIN))
			break;
		got += n > 0 ? static_cast<size_t>(n) : 0;
	}
	(void)close(fd);
	answer[got] = '\0';
	const int code = status_code(answer);
	if (code == 0)
		fail(t->url, " gave no HTTP answer");
	return code;
}

/* PROGRAM's path on PATH, or false. */
static bool
on_path(const char *program, char (&path)[PATH_MAX])
{
	const char *dirs = getenv("PATH");
	while (dirs != nullptr && *dirs != '\0') {
		const size_t len = strcspn(dirs, ":");
		const int n = snprintf(path, sizeof(path), "%.*s/%s", static_cast<int>(len), dirs,
		    program);
		if (len > 0 && n > 0 && static_cast<size_t>(n) < sizeof(path) &&
		    access(path, X_OK) == 0)
			return true;
		dirs += len + (dirs[len] == ':');
	}
	return false;
}

/* A client that runs, and what it has said so far. */
struct client {
	pid_t pid;
	struct pollfd fds[3]; /* its standard output, error and input */
	char out[answer_size];
	char err[answer_size];
	size_t got[2];
	const char *input;
	size_t len;
	size_t sent;
};

/*
 * Starts ARGV with pipes on its standard streams, as a process group of its
 * own, so that whatever it starts can be ended with it.
 */
static void
start_client(char *const argv[], client *c)
{
	int in[2];
	int out[2];
	int err[2];
	if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1 ||
	    pipe2(err, O_CLOEXEC) == -1)
		fail("cannot run ", argv[0], ": ", strerror(errno));
	c->pid = fork();
	if (c->pid == -1)
		fail("cannot run ", argv[0], ": ", strerror(errno));
	if (c->pid == 0) {
		(void)setpgid(0, 0);
		(void)signal(SIGPIPE, SIG_DFL);
		if (dup2(in[0], 0) != -1 && dup2(out[1], 1) != -1 && dup2(err[1], 2) != -1)
			execv(argv[0], argv);
		(void)dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
		_exit(127);
	}
	(void)setpgid(c->pid, c->pid);
	(void)close(in[0]);
	(void)close(out[1]);
	(void)close(err[1]);
	(void)fcntl(in[1], F_SETFL, O_NONBLOCK);
	c->fds[0] = {out[0], POLLIN, 0};
	c->fds[1] = {err[0], POLLIN, 0};
	c->fds[2] = {in[1], POLLOUT, 0};
	c->got[0] = c->got[1] = 0;
	c->sent = 0;
}

/* Reads what the client said on stream I; what does not fit is dropped. */
static void
read_stream(client *c, int i)
{
	char *buf = i == 0 ? c->out : c->err;
	char scratch[512];
	const size_t room = answer_size - 1 - c->got[i];
	const ssize_t n = room > 0 ? read(c->fds[i].fd, buf + c->got[i], room) :
				     read(c->fds[i].fd, scratch, sizeof(scratch));
	if (n > 0 && room > 0)
		c->got[i] += static_cast<size_t>(n);
	if (n == 0 || (n == -1 && errno != EINTR && errno != EAGAIN)) {
		(void)close(c->fds[i].fd);
		c->fds[i].fd = -1;
	}
}

static void
write_input(client *c)
{
	const ssize_t n = write(c->fds[2].fd, c->input + c->sent, c->len - c->sent);
	if (n > 0)
		c->sent += static_cast<size_t>(n);
	/* All of it, or a client that stopped reading. */
	if (c->sent == c->len || (n == -1 && errno != EINTR && errno != EAGAIN)) {
		(void)close(c->fds[2].fd);
		c->fds[2].fd = -1;
	}
}

/*
 * Runs ARGV with INPUT on its standard input until it ends, or, with
 * UNTIL_LINE, until its first line of output is there; then its process
 * group is killed whole, so that nothing it started outlives the push.  Its
 * exit status, or -1 when the bound came first.
 */
static int
run_client(char *const argv[], const char *input, size_t len, client *c, bool until_line)
{
	const long long deadline = now_ms() + bound_seconds * 1000LL;
	c->input = input;
	c->len = len;
	start_client(argv, c);
	bool timed_out = false;
	while (c->fds[0].fd != -1 || c->fds[1].fd != -1) {
		if (until_line && memchr(c->out, '\n', c->got[0]) != nullptr)
			break;
		const int left = left_ms(deadline);
		timed_out = left == 0;
		if (timed_out || (poll(c->fds, 3, left) == -1 && errno != EINTR))
			break;
		for (int i = 0; i < 2; i++)
			if (c->fds[i].fd != -1 && c->fds[i].revents != 0)
				read_stream(c, i);
		if (c->fds[2].fd != -1 && c->fds[2].revents != 0)
			write_input(c);
	}
	/* Before the wait: the group's number is not free to be reused yet. */
	(void)kill(-c->pid, SIGKILL);
	for (struct pollfd &f : c->fds)
		if (f.fd != -1)
			(void)close(f.fd);
	int status = 0;
	while (waitpid(c->pid, &status, 0) == -1 && errno == EINTR) {
	}
	c->out[c->got[0]] = '\0';
	c->err[c->got[1]] = '\0';
	if (timed_out)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* The last line of TEXT that holds anything, for a message. */
static const char *
last_line(char *text)
{
	size_t len = strlen(text);
	while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
		text[--len] = '\0';
	const char *nl = strrchr(text, '\n');
	return nl != nullptr ? nl + 1 : text;
}

/* curl's configuration: settings of a name and a quoted value, a line each. */
enum { config_size = 2 * request_size };

/* C as a quoted value of curl's configuration writes it: the escape's letter, or 0. */
static char
curl_escape(char c)
{
	switch (c) {
	case '\\':
		return '\\';
	case '"':
		return '"';
	case '\n':
		return 'n';
	case '\r':
		return 'r';
	case '\t':
		return 't';
	default:
		return 0;
	}
}

static void
add_setting(char (&config)[config_size], size_t *len, const char *name, const char *value,
    size_t n)
{
	const int head = snprintf(config + *len, sizeof(config) - *len, "%s = \"", name);
	*len += head > 0 ? static_cast<size_t>(head) : 0;
	for (size_t i = 0; i < n && *len + 4 < sizeof(config); i++) {
		const char e = curl_escape(value[i]);
		if (e != 0)
			config[(*len)++] = '\\';
		config[(*len)++] = e != 0 ? e : value[i];
	}
	if (*len + 2 < sizeof(config)) {
		config[(*len)++] = '"';
		config[(*len)++] = '\n';
	}
}

/*
 * https through curl, configured on its standard input, where the token
 * and the metrics go too: its command line shows neither.
 */
static int
send_curl(char (&curl)[PATH_MAX], const target *t, const char *ca_file, const char *token,
    const char *body, size_t body_len)
{
	static char config[config_size];
	static char header[1100];
	size_t len = 0;
	const int n = snprintf(header, sizeof(header), "Authorization: Bearer %s", token);
	add_setting(config, &len, "url", t->url, strlen(t->url));
	add_setting(config, &len, "header", header, n > 0 ? static_cast<size_t>(n) : 0);
	explicit_bzero(header, sizeof(header));
	static const char fixed[] = "header = \"Content-Type: text/plain; version=0.0.4\"\n"
				    "proto = \"=https\"\nsilent\nshow-error\nmax-time = 25\n"
				    "output = \"/dev/null\"\nwrite-out = \"%{http_code}\"\n";
	memcpy(config + len, fixed, sizeof(fixed) - 1);
	len += sizeof(fixed) - 1;
	if (ca_file != nullptr)
		add_setting(config, &len, "cacert", ca_file, strlen(ca_file));
	add_setting(config, &len, "data-binary", body, body_len);

	/* --disable first: no ~/.curlrc of whoever runs this. */
	char *argv[] = {curl, const_cast<char *>("--disable"), const_cast<char *>("--config"),
	    const_cast<char *>("-"), nullptr};
	static client c;
	const int status = run_client(argv, config, len, &c, false);
	explicit_bzero(config, sizeof(config));
	if (status == -1 || status == 28)
		fail("no answer from ", t->url, bound_text);
	if (status != 0)
		fail("cannot send to ", t->url, ": ", last_line(c.err));
	char *end;
	const long code = strtol(c.out, &end, 10);
	if (end == c.out || code < 100 || code > 599)
		fail(t->url, " gave no HTTP answer");
	return static_cast<int>(code);
}

/*
 * https through openssl s_client, which verifies the server's certificate
 * and its name (or address) and ends the handshake on any fault; the
 * request goes on its standard input.
 */
static int
send_openssl(char (&openssl)[PATH_MAX], const target *t, const char *ca_file,
    const char *request, size_t len)
{
	const bool v6 = strchr(t->host, ':') != nullptr;
	char connect[300];
	(void)snprintf(connect, sizeof(connect), v6 ? "[%s]:%s" : "%s:%s", t->host, t->port);
	struct addrinfo hints = {};
	hints.ai_flags = AI_NUMERICHOST;
	struct addrinfo *numeric;
	const bool address = getaddrinfo(t->host, nullptr, &hints, &numeric) == 0;
	if (address)
		freeaddrinfo(numeric);
	char *argv[16];
	int i = 0;
	argv[i++] = openssl;
	argv[i++] = const_cast<char *>("s_client");
	argv[i++] = const_cast<char *>("-quiet");
	argv[i++] = const_cast<char *>("-verify_return_error");
	argv[i++] = const_cast<char *>("-connect");
	argv[i++] = connect;
	argv[i++] = const_cast<char *>(address ? "-verify_ip" : "-verify_hostname");
	argv[i++] = const_cast<char *>(t->host);
	if (!address) {
		argv[i++] = const_cast<char *>("-servername");
		argv[i++] = const_cast<char *>(t->host);
	}
	if (ca_file != nullptr) {
		argv[i++] = const_cast<char *>("-CAfile");
		argv[i++] = const_cast<char *>(ca_file);
	}
	argv[i] = nullptr;
	static client c;
	const int status = run_client(argv, request, len, &c, true);
	const int code = status_code(c.out);
	if (code != 0)
		return code;
	if (status == -1)
		fail("no answer from ", t->url, bound_text);
	fail("cannot send to ", t->url, ": ", c.err[0] != '\0' ? last_line(c.err) : "no HTTP answer");
}

/* The request that the push sends, head and body, into REQUEST: its length. */
static size_t
make_request(char (&request)[request_size], const target *t, const char *token,
    const char *body, size_t len)
{
	const bool v6 = strchr(t->host, ':') != nullptr;
	const int head = snprintf(request, sizeof(request),
	    "POST %s HTTP/1.1\r\nHost: %s%s%s:%s\r\nAuthorization: Bearer %s\r\n"
	    "Content-Type: text/plain; version=0.0.4\r\nContent-Length: %zu\r\n"
	    "Connection: close\r\n\r\n",
	    t->path, v6 ? "[" : "", t->host, v6 ? "]" : "", t->port, token, len);
	if (head < 0 || static_cast<size_t>(head) + len > sizeof(request))
		fail(t->url, ": the request is too long");
	memcpy(request + head, body, len);
	return static_cast<size_t>(head) + len;
}

/* The options, and where the operands start; exit 2 for a wrong command line. */
static int
parse_options(int argc, char *argv[], bool *allow_http, const char **ca_file)
{
	int i = 1;
	for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
		if (strcmp(argv[i], "--allow-http") == 0)
			*allow_http = true;
		else if (strcmp(argv[i], "--ca-file") == 0 && i + 1 < argc)
			*ca_file = argv[++i];
		else
			break;
	}
	if (argc - i != 3 || strncmp(argv[i], "--", 2) == 0) {
		(void)fputs("usage: ostrelin-info-push [--allow-http] [--ca-file FILE] URL "
			    "TOKEN-FILE FILE\n",
		    stderr);
		exit(2);
	}
	return i;
}

int
main(int argc, char *argv[])
{
	bool allow_http = false;
	const char *ca_file = nullptr;
	const int i = parse_options(argc, argv, &allow_http, &ca_file);
	static target t;
	if (!split_url(argv[i], &t))
		fail(argv[i], ": not an http:// or https:// URL with a host");
	if (!t.tls && !allow_http && !loopback(t.host))
		fail(t.url, ": plain http would show the token to the network; use https, or "
			    "--allow-http to send it to ", t.host, " all the same");
	if (!hold_standard_streams())
		return 1;
	/* A client or a peer that goes away is a failure to report, not a signal. */
	(void)signal(SIGPIPE, SIG_IGN);

	static char text[export_text_size];
	static char why[safe_file_why_size];
	const long made = make_prometheus_text(text, why);
	if (made == -1)
		fail(why);
	const auto len = static_cast<size_t>(made);
	if (!replace_file(argv[i + 2], text, len, why))
		fail(why);
	static char token[1024];
	read_token(argv[i + 1], token);

	static char request[request_size];
	const size_t request_len = make_request(request, &t, token, text, len);
	static char client_path[PATH_MAX];
	int code;
	if (!t.tls)
		code = send_plain(&t, request, request_len);
	else if (on_path("curl", client_path))
		code = send_curl(client_path, &t, ca_file, token, text, len);
	else if (on_path("openssl", client_path))
		code = send_openssl(client_path, &t, ca_file, request, request_len);
	else
		fail(t.url, ": https needs curl or openssl on PATH, to verify the server's "
			    "certificate; found neither");
	explicit_bzero(token, sizeof(token));
	explicit_bzero(request, sizeof(request));
	if (code < 200 || code > 299) {
		char c[64];
		(void)snprintf(c, sizeof(c), " answered %d%s", code,
		    code >= 300 && code < 400 ? ", a redirect, which is not followed" : "");
		fail(t.url, c);
	}
	return 0;
}
