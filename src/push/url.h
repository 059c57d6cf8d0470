#ifndef OSTRELIN_PUSH_URL_H
#define OSTRELIN_PUSH_URL_H

#include "common/sizes.h"

/* URL's parts, from the command line. */
struct push_target {
	const char *url;
	bool tls;
	char host[256];
	char port[8];
	const char *path;
};

/* URL's parts; false with ERROR for one that is not http:// or https:// with a host. */
bool split_url(const char *url, push_target *t, char (&error)[error_size]);

#endif
