#ifndef OSTRELIN_COMMON_IO_H
#define OSTRELIN_COMMON_IO_H

#include <stddef.h>

/* All of TEXT to FD, however many writes it takes; false with errno set. */
bool write_all(int fd, const char *text, size_t len);

/*
 * Gives each standard stream that is closed a descriptor that every write
 * fails on, so that no file opened later can take its number and have a
 * message land in it; false when none can be had.
 */
bool reserve_standard_streams();

#endif
