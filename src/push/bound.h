#ifndef OSTRELIN_PUSH_BOUND_H
#define OSTRELIN_PUSH_BOUND_H

#include <time.h>

/* The push's one bound, and the clock that every part of it measures the bound by. */

/* A link that is down must not hold the next push up; the build sets it. */
enum { push_bound_seconds = OSTRELIN_PUSH_BOUND };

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
