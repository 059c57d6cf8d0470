#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "push/child.h"

/* The signals that end the push, which end the running child's group first. */
static const int ending[] = {SIGTERM, SIGINT, SIGHUP};

/* The running child's group, for the signal handler. */
static volatile sig_atomic_t running_group = 0;

static void
end_group_then_push(int sig)
{
	if (running_group > 0)
		(void)kill(-running_group, SIGKILL);
	/* Blocked until the handler returns, then the push ends as it would have. */
	(void)signal(sig, SIG_DFL);
	(void)raise(sig);
}

void
push_end_children_on_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = end_group_then_push;
	(void)sigemptyset(&sa.sa_mask);
	for (const int sig : ending)
		(void)sigaction(sig, &sa, nullptr);
}

/* In the child: its standard streams on the pipes, then the job. */
[[noreturn]] static void
run_in_child(const push_job *job, const int (&in)[2], const int (&out)[2], const int (&err)[2],
    pid_t parent)
{
	(void)setpgid(0, 0);
	/* A push that is killed outright takes its child along. */
	(void)prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(127);
	for (const int sig : ending)
		(void)signal(sig, SIG_DFL);
	(void)signal(SIGPIPE, SIG_DFL);
	if (dup2(in[0], 0) == -1 || dup2(out[1], 1) == -1 || dup2(err[1], 2) == -1)
		_exit(127);
	if (job->argv == nullptr) {
		job->body(job->arg);
		_exit(0);
	}
	execv(job->argv[0], job->argv);
	(void)dprintf(2, "cannot run %s: %s\n", job->argv[0], strerror(errno));
	_exit(127);
}

/* Starts JOB with pipes on its standard streams, as a group of its own. */
static bool
start(const push_job *job, push_child *c, char (&error)[error_size])
{
	const char *what = job->argv != nullptr ? job->argv[0] : "the name lookup";
	int in[2];
	int out[2];
	int err[2];
	if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1 ||
	    pipe2(err, O_CLOEXEC) == -1) {
		(void)snprintf(error, sizeof(error), "cannot run %s: %s", what, strerror(errno));
		return false;
	}
	const pid_t parent = getpid();
	c->pid = fork();
	if (c->pid == -1) {
		(void)snprintf(error, sizeof(error), "cannot run %s: %s", what, strerror(errno));
		const int fds[] = {in[0], in[1], out[0], out[1], err[0], err[1]};
		for (const int fd : fds)
			(void)close(fd);
		return false;
	}
	if (c->pid == 0)
		run_in_child(job, in, out, err, parent);
	(void)setpgid(c->pid, c->pid);
	running_group = c->pid;
	(void)close(in[0]);
	(void)close(out[1]);
	(void)close(err[1]);
	(void)fcntl(in[1], F_SETFL, O_NONBLOCK);
	c->fds[0] = {out[0], POLLIN, 0};
	c->fds[1] = {err[0], POLLIN, 0};
	c->fds[2] = {in[1], POLLOUT, 0};
	c->got[0] = c->got[1] = 0;
	c->sent = 0;
	return true;
}

/* Reads what the child said on stream I; what does not fit is dropped. */
static void
read_stream(push_child *c, int i)
{
	char *buf = i == 0 ? c->out : c->err;
	char scratch[512];
	const size_t room = push_answer_size - 1 - c->got[i];
	const ssize_t n = room > 0 ? read(c->fds[i].fd, buf + c->got[i], room) :
				     read(c->fds[i].fd, scratch, sizeof(scratch));
	if (n > 0 && room > 0)
		c->got[i] += static_cast<size_t>(n);
	if (n == 0 || (n == -1 && errno != EINTR && errno != EAGAIN)) {
		(void)close(c->fds[i].fd);
		c->fds[i].fd = -1;
	}
}

static void
write_input(push_child *c)
{
	const ssize_t n = write(c->fds[2].fd, c->input + c->sent, c->len - c->sent);
	if (n > 0)
		c->sent += static_cast<size_t>(n);
	/* All of it, or a child that stopped reading. */
	if (c->sent == c->len || (n == -1 && errno != EINTR && errno != EAGAIN)) {
		(void)close(c->fds[2].fd);
		c->fds[2].fd = -1;
	}
}

/*
 * Passes INPUT to the child and takes what it says until it ends, ENOUGH
 * says so or DEADLINE comes: whether the deadline came first.
 */
static bool
exchange_with_child(push_child *c, bool (*enough)(const char *out, size_t len),
    long long deadline)
{
	while (c->fds[0].fd != -1 || c->fds[1].fd != -1) {
		if (enough != nullptr && enough(c->out, c->got[0]))
			return false;
		const int left = push_left_ms(deadline);
		if (left == 0)
			return true;
		if (poll(c->fds, 3, left) == -1 && errno != EINTR)
			return false;
		for (int i = 0; i < 2; i++)
			if (c->fds[i].fd != -1 && c->fds[i].revents != 0)
				read_stream(c, i);
		if (c->fds[2].fd != -1 && c->fds[2].revents != 0)
			write_input(c);
	}
	return false;
}

int
push_run(const push_job *job, const char *input, size_t len, push_child *c,
    bool (*enough)(const char *out, size_t len), long long deadline,
    char (&error)[error_size])
{
	c->input = input;
	c->len = len;
	if (!start(job, c, error))
		return -2;
	const bool timed_out = exchange_with_child(c, enough, deadline);
	/* Before the wait: the group's number is not free to be reused yet. */
	(void)kill(-c->pid, SIGKILL);
	running_group = 0;
	for (struct pollfd &f : c->fds)
		if (f.fd != -1)
			(void)close(f.fd);
	int status = 0;
	while (waitpid(c->pid, &status, 0) == -1 && errno == EINTR) {
	}
	c->out[c->got[0]] = '\0';
	c->err[c->got[1]] = '\0';
	if (timed_out)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
