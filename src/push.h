#ifndef OSTRELIN_PUSH_H
#define OSTRELIN_PUSH_H

#include <time.h>

#include "safe_file.h"

/*
 * What the rooms of ostrelin-info-push share: its one bound, the room for
 * the message that each of them gives back to main on failure (one line,
 * without the program's name or a newline), and its clock.
 */

/* A link that is down must not hold the next push up; the build sets it. */
enum { push_bound_seconds = OSTRELIN_PUSH_BOUND };

/* The same room as the files' messages, which are passed on as they are. */
enum { push_why_size = safe_file_why_size };

/* Milliseconds, in the type that holds a 64-bit time_t on every device. */
inline long long
push_now_ms()
{
	struct timespec t;
	(void)clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* What is left of the bound that ends at DEADLINE, for poll. */
inline int
push_left_ms(long long deadline)
{
	const long long left = deadline - push_now_ms();
	return left > 0 ? static_cast<int>(left) : 0;
}

#endif
