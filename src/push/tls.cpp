#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "push/child.h"
#include "push/tls.h"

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
enum { config_size = 2 * push_request_size };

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
 * curl, configured on its standard input, where the token and the metrics
 * go too: its command line shows neither.  It takes the URL as it is (no
 * globbing of {} and []), as openssl and plain http do.
 */
static bool
send_curl(char (&curl)[PATH_MAX], const push_target *t, const char *ca_file, const char *token,
    const char *body, size_t body_len, long long deadline, int *code, char (&error)[error_size])
{
	static char config[config_size];
	static char header[1100];
	size_t len = 0;
	const int n = snprintf(header, sizeof(header), "Authorization: Bearer %s", token);
	add_setting(config, &len, "url", t->url, strlen(t->url));
	add_setting(config, &len, "header", header, n > 0 ? static_cast<size_t>(n) : 0);
	explicit_bzero(header, sizeof(header));
	/* Its own bound ends a little before the push's, so that it says why. */
	const int left = push_left_ms(deadline) - 2000;
	const int fixed = snprintf(config + len, sizeof(config) - len,
	    "header = \"Content-Type: text/plain; version=0.0.4\"\n"
	    "proto = \"=https\"\ngloboff\nsilent\nshow-error\nmax-time = %d.%03d\n"
	    "output = \"/dev/null\"\nwrite-out = \"%%{http_code}\"\n",
	    left > 1000 ? left / 1000 : 1, left > 1000 ? left % 1000 : 0);
	len += fixed > 0 ? static_cast<size_t>(fixed) : 0;
	if (ca_file != nullptr)
		add_setting(config, &len, "cacert", ca_file, strlen(ca_file));
	add_setting(config, &len, "data-binary", body, body_len);

	/* --disable first: no ~/.curlrc of whoever runs this. */
	char *argv[] = {curl, const_cast<char *>("--disable"), const_cast<char *>("--config"),
	    const_cast<char *>("-"), nullptr};
	const push_job job = {argv, nullptr, nullptr};
	static push_child c;
	const int status = push_run(&job, config, len, &c, nullptr, deadline, error);
	explicit_bzero(config, sizeof(config));
	if (status == -2)
		return false;
	if (status == -1 || status == 28) {
		(void)snprintf(error, sizeof(error), "no answer from %s within %d s", t->url,
		    push_bound_seconds);
		return false;
	}
	if (status != 0) {
		(void)snprintf(error, sizeof(error), "cannot send to %s: %s", t->url, last_line(c.err));
		return false;
	}
	char *end;
	const long status_code = strtol(c.out, &end, 10);
	if (end == c.out || status_code < 100 || status_code > 599) {
		(void)snprintf(error, sizeof(error), "%s gave no HTTP answer", t->url);
		return false;
	}
	*code = static_cast<int>(status_code);
	return true;
}

/* Whether OUT holds the final answer's status line. */
static bool
has_final_status(const char *out, size_t len)
{
	return answer_status(out, len) != -1;
}

/*
 * openssl s_client, which verifies the server's certificate and its name
 * (or address) and ends the handshake on any fault; the request goes on
 * its standard input, and the answer is read as plain http's is.
 */
static bool
send_openssl(char (&openssl)[PATH_MAX], const push_target *t, const char *ca_file,
    const char *request, size_t len, long long deadline, int *code, char (&error)[error_size])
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
	const push_job job = {argv, nullptr, nullptr};
	static push_child c;
	const int status = push_run(&job, request, len, &c, has_final_status, deadline, error);
	if (status == -2)
		return false;
	*code = answer_status(c.out, c.got[0]);
	if (*code > 0)
		return true;
	if (status == -1)
		(void)snprintf(error, sizeof(error), "no answer from %s within %d s", t->url,
		    push_bound_seconds);
	else
		(void)snprintf(error, sizeof(error), "cannot send to %s: %s", t->url,
		    c.err[0] != '\0' ? last_line(c.err) : "no HTTP answer");
	return false;
}

bool
send_tls(const push_target *t, const char *ca_file, const char *token, const char *body,
    size_t body_len, const char *request, size_t request_len, long long deadline, int *code,
    char (&error)[error_size])
{
	static char client[PATH_MAX];
	if (on_path("curl", client))
		return send_curl(client, t, ca_file, token, body, body_len, deadline, code, error);
	if (on_path("openssl", client))
		return send_openssl(client, t, ca_file, request, request_len, deadline, code, error);
	(void)snprintf(error, sizeof(error),
	    "%s: https needs curl or openssl on PATH, to verify the server's certificate; "
	    "found neither",
	    t->url);
	return false;
}
