#ifndef OSTRELIN_PUSH_TLS_H
#define OSTRELIN_PUSH_TLS_H

#include <stddef.h>

#include "common/sizes.h"
#include "push/bound.h"
#include "push/http.h"
#include "push/url.h"

/*
 * The request for T (REQUEST, REQUEST_LEN bytes; or for curl its parts:
 * TOKEN and BODY, BODY_LEN bytes) through curl or else openssl, whichever
 * is on PATH, verified with CA_FILE if given, the token on a pipe so that
 * no other process can read it from a command line or an environment;
 * the answer's status code into *CODE, by DEADLINE; false with ERROR set.
 */
bool send_tls(const push_target *t, const char *ca_file, const char *token, const char *body,
    size_t body_len, const char *request, size_t request_len, long long deadline, int *code,
    char (&error)[error_size]);

#endif
