#ifndef OSTRELIN_PUSH_HTTP_H
#define OSTRELIN_PUSH_HTTP_H

#include <stddef.h>

#include "common/sizes.h"
#include "push/addresses.h"
#include "push/bound.h"
#include "push/url.h"

/* The request that the push sends, and plain http, which it speaks itself. */

/* The whole request: its head, the token and the metrics. */
enum { push_request_size = export_text_size + 8192 };

/* The request for T, head and BODY, into REQUEST: its length, or 0 with ERROR set. */
size_t make_request(char (&request)[push_request_size], const push_target *t,
    const char *token, const char *body, size_t len, char (&error)[error_size]);

/*
 * The status code of the final answer at the start of ANSWER (LEN bytes),
 * past any interim 1xx answers, or 0 where it is no HTTP/1.x answer; -1
 * where ANSWER ends before it is whole.
 */
int answer_status(const char *answer, size_t len);

/*
 * REQUEST to one of the addresses A, in their order, and the final
 * answer's status code into *CODE, by DEADLINE; false with ERROR set.
 * Where ROOT_OR_ME_ONLY, only to a socket of root's or of this user's.
 */
bool send_plain(const push_target *t, const push_addresses *a, bool root_or_me_only,
    const char *request, size_t len, long long deadline, int *code,
    char (&error)[error_size]);

#endif
