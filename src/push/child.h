#ifndef OSTRELIN_PUSH_CHILD_H
#define OSTRELIN_PUSH_CHILD_H

#include <stddef.h>

#include <poll.h>
#include <sys/types.h>

#include "common/sizes.h"
#include "push/bound.h"

/* What a child says: enough for a status line, a reason or the addresses. */
enum { push_answer_size = 4096 };

/* A child that runs, and what it has said so far. */
struct push_child {
	pid_t pid;
	struct pollfd fds[3]; /* its standard output, error and input */
	char out[push_answer_size];
	char err[push_answer_size];
	size_t got[2];
	const char *input;
	size_t len;
	size_t sent;
};

/* What a child runs: the program ARGV, or, where ARGV is null, BODY(ARG). */
struct push_job {
	char *const *argv;
	void (*body)(void *);
	void *arg;
};

/*
 * Runs JOB (the https client, the name lookup) as a process group of its
 * own with INPUT (LEN bytes) on its standard input until it ends, or
 * until ENOUGH (if not null) says that its output so far is enough, or
 * until DEADLINE (push_now_ms); then its group is killed whole, so that
 * nothing it started outlives the push's bound.  Its exit status,
 * -1 when the deadline came first, or -2 with ERROR set when it could not
 * start.
 */
int push_run(const push_job *job, const char *input, size_t len, push_child *c,
    bool (*enough)(const char *out, size_t len), long long deadline,
    char (&error)[error_size]);

/* From now on TERM, INT and HUP end the running child's group, then the push. */
void push_end_children_on_signals();

#endif
