/*
 * The short-write case needs a write that the kernel really cuts short,
 * which no fixture can make and strace cannot inject (it only fakes the
 * result), so the driver traces the child itself and cuts its first write
 * to standard output to one byte.
 */
#pragma once

#include <sys/types.h>

/* Whether this processor's writes can be cut (x86-64 and AArch64). */
extern const bool can_shorten_writes;

/*
 * Follows the traced child PID, stopped before its exec, to its end,
 * cutting its first write to standard output that has two or more bytes
 * (*SHORTENED tells whether one was cut); gives its wait status.
 */
int trace_to_end(pid_t pid, bool *shortened);
