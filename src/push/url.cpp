#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "push/url.h"

/* The host and port of AUTHORITY, LEN bytes: [v6]:port, name:port, or either alone. */
static bool
split_authority(const char *authority, size_t len, push_target *t)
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
	/* The resolver would take a larger number modulo 65536: another port. */
	const long number = strtol(t->port, nullptr, 10);
	return number >= 1 && number <= 65535;
}

bool
split_url(const char *url, push_target *t, char (&error)[error_size])
{
	(void)snprintf(error, sizeof(error), "%s: not an http:// or https:// URL with a host", url);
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
