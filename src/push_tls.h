#ifndef OSTRELIN_PUSH_TLS_H
#define OSTRELIN_PUSH_TLS_H

#include <stddef.h>

#include "push.h"
#include "push_http.h"
#include "push_url.h"

/*
 * https through a client that verifies the server's certificate, curl or
 * else openssl, whichever the device has on PATH; neither sees the token
 * on its command line or in its environment, only on a pipe.
 */

/*
 * The request for T (REQUEST, REQUEST_LEN bytes; or for curl its parts:
 * TOKEN and BODY, BODY_LEN bytes) through the client, verified with
 * CA_FILE if given, and the answer's status code into *CODE, by DEADLINE;
 * false with WHY set.
 */
bool send_tls(const push_target *t, const char *ca_file, const char *token, const char *body,
    size_t body_len, const char *request, size_t request_len, long long deadline, int *code,
    char (&why)[push_why_size]);

#endif
