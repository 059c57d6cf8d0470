#include "short_write.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

namespace {

/* A C library may write with write() or, from stdio, with writev() (musl does), so both are cut. */
#if defined(__x86_64__) || defined(__aarch64__)

/* A system call's number and its first three arguments. */
struct Call {
	unsigned long long number;
	unsigned long long arg[3];
};

/*
 * One register set for both processors, read and written whole; only
 * where a call keeps its number and arguments differs.
 */
bool
get_regs(pid_t pid, user_regs_struct *r)
{
	iovec iov{r, sizeof(*r)};
	return ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &iov) != -1;
}

bool
set_regs(pid_t pid, user_regs_struct *r)
{
	iovec iov{r, sizeof(*r)};
	return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &iov) != -1;
}

#if defined(__x86_64__)
Call
call_in(const user_regs_struct &r)
{
	return {r.orig_rax, {r.rdi, r.rsi, r.rdx}};
}
unsigned long long &
third_arg(user_regs_struct &r)
{
	return r.rdx;
}
#else
/* glibc's name for the kernel's user_pt_regs, from <sys/user.h>. */
Call
call_in(const user_regs_struct &r)
{
	return {r.regs[8], {r.regs[0], r.regs[1], r.regs[2]}};
}
unsigned long long &
third_arg(user_regs_struct &r)
{
	return r.regs[2];
}
#endif

bool
get_call(pid_t pid, Call *c)
{
	user_regs_struct r{};
	if (!get_regs(pid, &r))
		return false;
	*c = call_in(r);
	return true;
}

bool
set_third_arg(pid_t pid, unsigned long long value)
{
	user_regs_struct r{};
	if (!get_regs(pid, &r))
		return false;
	third_arg(r) = value;
	return set_regs(pid, &r);
}

/*
 * What a cut changed in the child, put back when the call returns: the
 * caller may still hold its count in the register, and its iovec array is
 * its own memory, which it goes on to use to write the rest.
 */
struct Cut {
	bool pending = false;
	unsigned long long third_arg = 0;
	uintptr_t len_addr = 0; /* 0: no iovec was changed */
	long len = 0;
};

bool
peek(pid_t pid, uintptr_t addr, long *word)
{
	errno = 0;
	*word = ptrace(PTRACE_PEEKDATA, pid, addr, nullptr);
	return errno == 0;
}

/*
 * At a system call's entry: cuts it to one byte if it writes two or more
 * to standard output.
 */
bool
cut_stdout_write(pid_t pid, Cut *cut)
{
	Call c{};
	if (!get_call(pid, &c) || c.arg[0] != 1)
		return false;
	if (c.number == SYS_write) {
		if (c.arg[2] < 2)
			return false;
		*cut = {true, c.arg[2], 0, 0};
		return set_third_arg(pid, 1);
	}
	if (c.number != SYS_writev)
		return false;
	/* Only the first iovec with data is written, and only one byte of it. */
	for (unsigned long long i = 0; i < c.arg[2]; i++) {
		const uintptr_t len_addr = c.arg[1] + i * sizeof(iovec) +
		    offsetof(iovec, iov_len);
		long len = 0;
		if (!peek(pid, len_addr, &len))
			return false;
		if (len == 0)
			continue;
		/* One byte alone is no cut unless more data follows it. */
		if (len == 1 && i + 1 == c.arg[2])
			return false;
		*cut = {true, c.arg[2], len > 1 ? len_addr : 0, len};
		if (len > 1 && ptrace(PTRACE_POKEDATA, pid, len_addr,
				   reinterpret_cast<void *>(1L)) == -1)
			return false;
		return set_third_arg(pid, i + 1);
	}
	return false;
}

/* At the same call's return: puts back what the cut changed. */
void
undo_cut(pid_t pid, Cut *cut)
{
	if (cut->len_addr != 0)
		(void)ptrace(PTRACE_POKEDATA, pid, cut->len_addr,
		    reinterpret_cast<void *>(cut->len));
	(void)set_third_arg(pid, cut->third_arg);
	cut->pending = false;
}
#else
struct Cut {
	bool pending = false;
};
bool
cut_stdout_write(pid_t, Cut *)
{
	return false;
}
void
undo_cut(pid_t, Cut *)
{
}
#endif

void *
signal_arg(int sig)
{
	return reinterpret_cast<void *>(static_cast<intptr_t>(sig));
}

} // namespace

#if defined(__x86_64__) || defined(__aarch64__)
const bool can_shorten_writes = true;
#else
const bool can_shorten_writes = false;
#endif

int
trace_to_end(pid_t pid, bool *shortened)
{
	int st = 0;
	if (waitpid(pid, &st, 0) == -1 || !WIFSTOPPED(st))
		return st;
	(void)ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	    signal_arg(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
	bool entering = true;
	Cut cut;
	int sig = 0;
	for (;;) {
		if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal_arg(sig)) == -1)
			break;
		sig = 0;
		if (waitpid(pid, &st, 0) == -1)
			break;
		if (WIFEXITED(st) || WIFSIGNALED(st))
			return st;
		const int stop = WSTOPSIG(st);
		if (stop == (SIGTRAP | 0x80)) {
			if (entering && !*shortened)
				*shortened = cut_stdout_write(pid, &cut);
			else if (!entering && cut.pending)
				undo_cut(pid, &cut);
			entering = !entering;
		} else if (stop != SIGTRAP) {
			/* SIGTRAP alone marks the exec; pass on anything else. */
			sig = stop;
		}
	}
	(void)kill(pid, SIGKILL);
	(void)waitpid(pid, &st, 0);
	return st;
}
