/*
 * Runs the built ostrelin-info, ostrelin-info-export and ostrelin-info-push
 * (what can be judged of its URL with no peer) as child processes
 * against device trees laid out by each case, and compares their standard
 * output, standard error and exit status byte for byte.
 *
 * The tool's paths are fixed, so every case runs in a private mount
 * namespace with a tmpfs over /sys/firmware that holds only what the case
 * puts there.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

/* Set from the command line by main(). */
std::string tool_path;
std::string export_path;
std::string push_path;
std::string probe_path;
std::vector<std::string> emulator;

const std::string node_dir = "devicetree/base/firmware/ostrelin";
const std::string property_root = "/sys/firmware/" + node_dir + "/";

/* Where the programs are bind-mounted inside the namespace (see enter_tree). */
const char tool_in_tree[] = "/sys/firmware/ostrelin-info";
const char export_in_tree[] = "/sys/firmware/ostrelin-info-export";
const char push_in_tree[] = "/sys/firmware/ostrelin-info-push";

/*
 * One file or directory under /sys/firmware; a MODE of S_IFLNK makes a
 * symbolic link to DATA, one of S_IFIFO a FIFO.
 */
struct Entry {
	std::string path;
	bool is_dir;
	std::string data;
	mode_t mode;
};
using Tree = std::vector<Entry>;

Entry
prop(const std::string &name, const std::string &value)
{
	return {node_dir + "/" + name, false, value, 0444};
}

/* A property nobody but a privileged caller may read. */
Entry
secret(const std::string &name, const std::string &value)
{
	return {node_dir + "/" + name, false, value, 0000};
}

/* A property that is a directory: reading it fails with EISDIR. */
Entry
dir_prop(const std::string &name)
{
	return {node_dir + "/" + name, true, "", 0755};
}

Tree
node(std::vector<Entry> props)
{
	props.insert(props.begin(), {node_dir, true, "", 0755});
	return props;
}

/* Digits 0-9 over and over, so a cut shows where it fell. */
std::string
pattern(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += static_cast<char>('0' + i % 10);
	return s;
}

const std::string version_value = "1.2.3\0"s;
const std::string version_line = "1.2.3\n";
const std::string log_value = "\n\nU-Boot 2024.01\nDRAM:  1 GiB\n\0"s;
const std::string log_text = "U-Boot 2024.01\nDRAM:  1 GiB\n";

enum class Output {
	pipe,        /* a pipe the driver reads */
	dev_full,    /* every write fails with ENOSPC */
	closed,      /* file descriptor 1 is not open */
	broken_pipe, /* a pipe with no reader, SIGPIPE as usual */
	broken_pipe_sigpipe_ignored, /* a pipe with no reader, SIGPIPE ignored */
};

enum class Runner {
	plain,
	unprivileged,      /* a caller without any privilege */
	read_fails,        /* the property read fails with EIO (strace) */
	short_first_write, /* the first write to stdout takes one byte */
};

/* How the process ended: an exit code, or the signal that killed it. */
struct Status {
	bool killed;
	int value;
	bool operator==(const Status &o) const
	{
		return killed == o.killed && value == o.value;
	}
};
std::ostream &
operator<<(std::ostream &os, const Status &s)
{
	if (s.killed)
		return os << "killed by signal " << s.value;
	return os << "exit " << s.value;
}
constexpr Status exited(int code) { return {false, code}; }
constexpr Status killed_by(int sig) { return {true, sig}; }

/* A row of the tables below; what a row leaves out is as given here. */
struct Case {
	std::string name{};
	/* nullopt: no argv at all */
	std::optional<std::vector<std::string>> args = std::vector<std::string>{};
	Tree tree{};
	std::string out{};
	std::string err{};
	Status status = exited(0);
	Output output = Output::pipe;
	Runner runner = Runner::plain;
	/* When set, err ends in the C library's text for it and a newline. */
	int error_number = 0;
	/* ostrelin-info-export rather than the tool. */
	bool exports = false;
	/* ostrelin-info-push rather than the tool. */
	bool push = false;
	/* When set, /etc/fw_env.config holds it (see enter_etc), with this mode and group. */
	std::optional<std::string> fw_env_config{};
	mode_t fw_env_config_mode = 0644;
	gid_t fw_env_config_group = 0;
};

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

bool
running_in_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::strcmp(ci, "true") == 0;
}

[[noreturn]] void
setup_failed(const char *what)
{
	/* Lands in the captured stderr, so the comparison shows it. */
	dprintf(2, "test setup: %s: %s\n", what, std::strerror(errno));
	_exit(125);
}

bool
write_file(const char *path, const char *text)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	const auto len = std::strlen(text);
	const bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
	close(fd);
	return ok;
}

/*
 * Makes this process's mount namespace private and mounts an empty tmpfs
 * over /sys/firmware.  Root only needs a mount namespace; anyone else first
 * becomes root of a new user namespace, as unshare --map-root-user does.
 */
bool
enter_namespace(const char **what)
{
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	if (uid == 0) {
		*what = "unshare(CLONE_NEWNS)";
		if (unshare(CLONE_NEWNS) == -1)
			return false;
	} else {
		*what = "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1)
			return false;
		const std::string uid_map = "0 " + std::to_string(uid) + " 1";
		const std::string gid_map = "0 " + std::to_string(gid) + " 1";
		*what = "writing the user namespace's maps";
		if (!write_file("/proc/self/setgroups", "deny") ||
		    !write_file("/proc/self/uid_map", uid_map.c_str()) ||
		    !write_file("/proc/self/gid_map", gid_map.c_str()))
			return false;
	}
	*what = "making / private";
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return false;
	*what = "mounting a tmpfs over /sys/firmware";
	return mount("tmpfs", "/sys/firmware", "tmpfs", MS_NOSUID | MS_NODEV,
	    "mode=0755") != -1;
}

void
mkdirs(const std::string &path)
{
	for (size_t i = path.find('/', 1); i != std::string::npos;
	     i = path.find('/', i + 1))
		(void)mkdir(path.substr(0, i).c_str(), 0755);
	if (mkdir(path.c_str(), 0755) == -1 && errno != EEXIST)
		setup_failed(path.c_str());
}

/* In the child: lays out the case's tree and makes the tool reachable. */
void
enter_tree(const Tree &tree)
{
	const char *what = nullptr;
	if (!enter_namespace(&what))
		setup_failed(what);
	for (const Entry &e : tree) {
		const std::string path = "/sys/firmware/" + e.path;
		const auto slash = path.rfind('/');
		mkdirs(path.substr(0, slash));
		if (e.is_dir) {
			mkdirs(path);
			continue;
		}
		if (S_ISLNK(e.mode)) {
			if (symlink(e.data.c_str(), path.c_str()) == -1)
				setup_failed(path.c_str());
			continue;
		}
		if (S_ISFIFO(e.mode)) {
			if (mkfifo(path.c_str(), 0644) == -1)
				setup_failed(path.c_str());
			continue;
		}
		const int fd = open(path.c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd == -1 ||
		    write(fd, e.data.data(), e.data.size()) !=
			static_cast<ssize_t>(e.data.size()) ||
		    fchmod(fd, e.mode) == -1)
			setup_failed(path.c_str());
		close(fd);
	}
	/*
	 * The build tree may sit under a directory an unprivileged caller
	 * cannot search, so the tool is run from a bind mount in the tmpfs.
	 */
	for (const auto &[from, to] : {std::pair{tool_path, tool_in_tree},
		 std::pair{export_path, export_in_tree}, std::pair{push_path, push_in_tree}}) {
		if (from.empty())
			continue;
		const int fd = open(to, O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
		if (fd == -1)
			setup_failed(to);
		close(fd);
		if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == -1)
			setup_failed("bind-mounting the programs");
	}
}

const char fw_env_config_path[] = "/etc/fw_env.config";

/*
 * The export reads U-Boot's configuration at a fixed path in /etc, so
 * /etc gets an overlay whose upper layer is in the tmpfs: the host's /etc
 * shows through, and only the configuration is the case's.  Root of a
 * user namespace may set no trusted.* attributes, which the overlay keeps
 * its state in unless told to use user.* ones.
 */
bool
overlay(const std::string &dir, const std::string &layer, const char **what)
{
	*what = "making the overlay's layers";
	if (mkdir(layer.c_str(), 0755) == -1 || mkdir((layer + "/upper").c_str(), 0755) == -1 ||
	    mkdir((layer + "/work").c_str(), 0755) == -1)
		return false;
	*what = "mounting an overlay";
	const std::string options = "lowerdir=" + dir + ",upperdir=" + layer + "/upper,workdir=" +
	    layer + "/work";
	return mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != -1 ||
	    mount("overlay", dir.c_str(), "overlay", 0, (options + ",userxattr").c_str()) != -1;
}

bool
overlay_etc(const char **what)
{
	return overlay("/etc", "/sys/firmware/etc-layer", what);
}

/*
 * The emulator's -L folder, where it looks first for every absolute path
 * that the program opens, or "".  The export walks its paths from "/",
 * which qemu-user then opens there, so a file in /etc must be there too.
 */
std::string
emulator_prefix()
{
	for (size_t i = 0; i + 1 < emulator.size(); i++)
		if (emulator[i] == "-L")
			return emulator[i + 1];
	return "";
}

void
write_config(const std::string &path, const Case &c)
{
	const std::string &text = *c.fw_env_config;
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd == -1 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
	    fchown(fd, static_cast<uid_t>(-1), c.fw_env_config_group) == -1 ||
	    fchmod(fd, c.fw_env_config_mode) == -1)
		setup_failed(path.c_str());
	close(fd);
}

/* Whether a case that needs no configuration must still hide the host's. */
bool
host_has_fw_env_config()
{
	struct stat st{};
	return lstat(fw_env_config_path, &st) == 0 || errno != ENOENT;
}

bool
needs_etc(const Case &c)
{
	return c.fw_env_config.has_value() || (c.exports && host_has_fw_env_config());
}

/* In the child, after enter_tree: the case's configuration, or none at all. */
void
enter_etc(const Case &c)
{
	const char *what = nullptr;
	if (!overlay_etc(&what))
		setup_failed(what);
	if (unlink(fw_env_config_path) == -1 && errno != ENOENT)
		setup_failed(fw_env_config_path);
	if (!c.fw_env_config)
		return;
	write_config(fw_env_config_path, c);
	const std::string prefix = emulator_prefix();
	if (prefix.empty())
		return;
	if (!overlay(prefix, "/sys/firmware/prefix-layer", &what))
		setup_failed(what);
	if (mkdir((prefix + "/etc").c_str(), 0755) == -1 && errno != EEXIST)
		setup_failed("the emulator's /etc");
	write_config(prefix + fw_env_config_path, c);
}

std::vector<std::string>
command_line(const Case &c)
{
	std::vector<std::string> argv;
	switch (c.runner) {
	case Runner::plain:
	case Runner::short_first_write:
		break;
	case Runner::unprivileged:
		/*
		 * Real root becomes nobody.  Root of a user namespace has no
		 * other user to become; without capabilities it is bound by
		 * the file's mode like any other user.
		 */
		if (geteuid() == 0)
			argv = {"setpriv", "--reuid=65534", "--regid=65534",
			    "--clear-groups", "--"};
		else
			argv = {"setpriv", "--inh-caps=-all",
			    "--bounding-set=-all", "--"};
		break;
	case Runner::read_fails:
		/*
		 * -P limits the injection to reads of the property, so the
		 * loader's and any runtime's own reads still work.
		 */
		argv = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=read",
		    "-P", property_root + "version", "-P", property_root + "log",
		    "-e", "inject=read:error=EIO", "--"};
		break;
	}
	argv.insert(argv.end(), emulator.begin(), emulator.end());
	argv.emplace_back(c.push ? push_in_tree : c.exports ? export_in_tree : tool_in_tree);
	if (c.args)
		argv.insert(argv.end(), c.args->begin(), c.args->end());
	return argv;
}

/*
 * The short-write case needs a write that the kernel really cuts short,
 * which no fixture can make and strace cannot inject (it only fakes the
 * result), so the driver traces the child itself and cuts its first write
 * to standard output to one byte.  A C library may write with write() or,
 * from stdio, with writev() (musl does), so both are cut.
 */
#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool can_shorten_writes = true;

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
constexpr bool can_shorten_writes = false;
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

/* Follows the child, stopped before its exec, to its end; gives its status. */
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

/* Reads both pipes to their end at once, so neither can fill and block. */
void
drain(int out_fd, int err_fd, std::string *out, std::string *err)
{
	pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	std::string *dst[2] = {out, err};
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		if (poll(fds, 2, -1) == -1) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[8192];
			const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
			} else {
				dst[i]->append(buf, static_cast<size_t>(n));
			}
		}
	}
	for (const pollfd &p : fds)
		if (p.fd >= 0)
			close(p.fd);
}

struct Outcome {
	std::string out;
	std::string err;
	Status status{};
	bool shortened = false;
};

Status
status_of(int st)
{
	if (WIFSIGNALED(st))
		return killed_by(WTERMSIG(st));
	return exited(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

/* What a child's standard output is, seen from the driver. */
enum class Stdout {
	read,      /* a pipe the driver reads to its end */
	no_reader, /* a pipe whose reader is closed before the child starts */
	child_own, /* whatever the child itself makes of file descriptor 1 */
};

/*
 * Forks a child whose standard error, and standard output as asked, are
 * pipes, and runs in_child there, which must exec or _exit.  Both pipes
 * are read to their end; a traced child is followed by trace_to_end,
 * which reaps it.  Every program the driver starts goes through here.
 */
Outcome
run_child(const std::function<void()> &in_child, Stdout out_mode, bool traced)
{
	Outcome o;
	int out[2] = {-1, -1};
	int err[2] = {-1, -1};
	if (pipe2(err, O_CLOEXEC) == -1 ||
	    (out_mode != Stdout::child_own && pipe2(out, O_CLOEXEC) == -1)) {
		ADD_FAILURE() << "pipe2: " << std::strerror(errno);
		return o;
	}
	/* With no reader from the start, the child's first write breaks. */
	if (out_mode == Stdout::no_reader) {
		close(out[0]);
		out[0] = -1;
	}
	const pid_t pid = fork();
	if (pid == -1) {
		ADD_FAILURE() << "fork: " << std::strerror(errno);
		return o;
	}
	if (pid == 0) {
		(void)dup2(err[1], 2);
		if (out[1] != -1)
			(void)dup2(out[1], 1);
		in_child();
		_exit(127);
	}
	close(err[1]);
	if (out[1] != -1)
		close(out[1]);
	int st = 0;
	if (traced)
		st = trace_to_end(pid, &o.shortened);
	drain(out[0], err[0], &o.out, &o.err);
	if (!traced)
		(void)waitpid(pid, &st, 0);
	o.status = status_of(st);
	return o;
}

Outcome
run_case(const Case &c)
{
	const std::vector<std::string> words = command_line(c);
	std::vector<char *> argv;
	for (const std::string &w : words)
		argv.push_back(const_cast<char *>(w.c_str()));
	argv.push_back(nullptr);
	char *no_argv[] = {nullptr};
	const bool traced = c.runner == Runner::short_first_write;

	Stdout out_mode = Stdout::child_own;
	if (c.output == Output::pipe)
		out_mode = Stdout::read;
	else if (c.output == Output::broken_pipe ||
	    c.output == Output::broken_pipe_sigpipe_ignored)
		out_mode = Stdout::no_reader;
	return run_child([&] {
		enter_tree(c.tree);
		if (needs_etc(c))
			enter_etc(c);
		const int null_fd = open("/dev/null", O_RDONLY);
		if (null_fd == -1 || dup2(null_fd, 0) == -1)
			setup_failed("/dev/null");
		if (c.output == Output::dev_full) {
			const int fd = open("/dev/full", O_WRONLY);
			if (fd == -1 || dup2(fd, 1) == -1)
				setup_failed("/dev/full");
		} else if (c.output == Output::closed) {
			(void)close(1);
		}
		/* An ignored signal stays ignored across exec. */
		(void)signal(SIGPIPE,
		    c.output == Output::broken_pipe_sigpipe_ignored ? SIG_IGN
								    : SIG_DFL);
		/* A hung tool is killed rather than hanging the suite. */
		(void)alarm(30);
		/* LeakSanitizer cannot run under a tracer; the rest of ASan can. */
		if (c.runner == Runner::read_fails || traced)
			(void)setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
		if (traced) {
			if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1)
				setup_failed("ptrace(PTRACE_TRACEME)");
			(void)raise(SIGSTOP);
		}
		execvp(argv[0], c.args ? argv.data() : no_argv);
		setup_failed(argv[0]);
	}, out_mode, traced);
}

/* Why no private device tree can be made here, or "" when one can. */
const std::string &
namespace_problem()
{
	static const std::string why = [] {
		const Outcome o = run_child([] {
			const char *what = nullptr;
			if (enter_namespace(&what))
				_exit(0);
			dprintf(2, "%s: %s", what, std::strerror(errno));
			_exit(1);
		}, Stdout::child_own, false);
		if (o.status == exited(0))
			return ""s;
		return "cannot make a private mount namespace with a tmpfs "
		       "over /sys/firmware (" + o.err + ")";
	}();
	return why;
}

/* Why no overlay can be made over /etc here, or "" when one can. */
const std::string &
overlay_problem()
{
	static const std::string why = [] {
		const Outcome o = run_child([] {
			const char *what = nullptr;
			if (enter_namespace(&what) && overlay_etc(&what))
				_exit(0);
			dprintf(2, "%s: %s", what, std::strerror(errno));
			_exit(1);
		}, Stdout::child_own, false);
		if (o.status == exited(0))
			return ""s;
		return "cannot mount an overlay over /etc (" + o.err + ")";
	}();
	return why;
}

bool
on_path(const std::string &prog)
{
	const char *path = std::getenv("PATH");
	std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
	size_t start = 0;
	for (;;) {
		const size_t end = dirs.find(':', start);
		const std::string dir = dirs.substr(start, end - start);
		if (access((dir + "/" + prog).c_str(), X_OK) == 0)
			return true;
		if (end == std::string::npos)
			return false;
		start = end + 1;
	}
}

/*
 * Every argument list but exactly "-l" selects the version report; the
 * node holds both properties, so the output shows which report ran.
 */
std::vector<Case>
argument_cases()
{
	const Tree both = node({prop("version", version_value),
	    prop("log", log_value)});
	using Args = std::vector<std::string>;
	const std::vector<std::pair<std::string, Args>> version_args = {
	    {"none", {}},
	    {"capital_L", {"-L"}},
	    {"extra_letter", {"-ll"}},
	    {"double_dash", {"--l"}},
	    {"trailing_blank", {"-l "}},
	    {"leading_blank", {" -l"}},
	    {"no_dash", {"l"}},
	    {"empty", {""}},
	    {"help", {"--help"}},
	    {"dash_l_twice", {"-l", "-l"}},
	    {"dash_l_then_other", {"-l", "x"}},
	    {"other_then_dash_l", {"x", "-l"}},
	};
	std::vector<Case> cases;
	for (const auto &[name, args] : version_args)
		cases.push_back({.name = name, .args = args, .tree = both,
		    .out = version_line});
	cases.push_back({.name = "dash_l", .args = Args{"-l"}, .tree = both,
	    .out = log_text});
	/* The kernel gives a program started with no argv an empty argv[0]. */
	cases.push_back({.name = "no_argv", .args = std::nullopt, .tree = both,
	    .out = version_line});
	return cases;
}

/* A property's value and the exact output it gives. */
struct Shape {
	std::string name;
	std::string value;
	std::string out;
};

std::vector<Case>
shape_cases(const std::string &property, const std::vector<std::string> &args,
    const std::vector<Shape> &shapes)
{
	std::vector<Case> cases;
	for (const Shape &s : shapes)
		cases.push_back({.name = s.name, .args = args,
		    .tree = node({prop(property, s.value)}), .out = s.out});
	return cases;
}

std::vector<Case>
version_cases()
{
	return shape_cases("version", {}, {
		{"typical", version_value, version_line},
		{"single_nul", "\0"s, "\n"},
		{"chars_127_and_nul", pattern(127) + "\0"s, pattern(127) + "\n"},
		{"chars_128_and_nul", pattern(128) + "\0"s, pattern(127) + "\n"},
		{"longer_than_128", pattern(1000) + "\0"s, pattern(127) + "\n"},
		/* The last byte becomes the newline, whatever it was. */
		{"no_terminator", "1.2.3", "1.2.\n"},
		{"inner_nuls", "2024.01\0rc1\0"s, "2024.01\0rc1\n"s},
		{"newline_before_nul", "1.2.3\n\0"s, "1.2.3\n\n"},
	});
}

std::vector<Case>
log_cases()
{
	return shape_cases("log", {"-l"}, {
		{"typical", log_value, log_text},
		{"leading_newlines", "\n\nline\n\0"s, "line\n"},
		{"only_newlines", "\n\n\n\0"s, ""},
		{"first_nul", "\0hidden\n\0"s, ""},
		{"cr_lf", "\r\nline\r\n\0"s, "\r\nline\r\n"},
		{"blank_first", " \nline\n\0"s, " \nline\n"},
		{"tab_first", "\t\nline\n\0"s, "\t\nline\n"},
		{"inner_nul", "one\n\0two\n\0"s, "one\n"},
		{"trailing_and_empty_lines", "a\n\n\nb\n\n\0"s, "a\n\n\nb\n\n"},
		{"no_terminator", "abc", "abc"},
		{"longer_than_4096", pattern(5000) + "\0"s, pattern(4096)},
		{"exactly_4096", pattern(4096), pattern(4096)},
		{"leading_newlines_longer_than_4096", "\n\n" + pattern(5000),
		    pattern(4094)},
	});
}

/* What differs between the two reports in the failure and output cases. */
struct Report {
	std::string name;
	std::vector<std::string> args;
	std::string value; /* a typical property value */
	std::string out;   /* and what the tool prints for it */
};
const std::vector<Report> reports = {
	{"version", {}, version_value, version_line},
	{"log", {"-l"}, log_value, log_text},
};

/* The same failures, met by each report with its own words. */
std::vector<Case>
failure_cases()
{
	std::vector<Case> cases;
	for (const Report &r : reports) {
		const std::string other = r.name == "version" ? "log" : "version";
		const std::string unable = "Unable to retrieve bootloader " +
		    r.name + ".\n";
		const std::string failed = "Failed to read bootloader " + r.name +
		    " from device tree: ";
		const std::vector<Case> rows = {
			{.name = "no_devicetree", .err = unable},
			{.name = "no_node",
			    .tree = {{"devicetree/base", true, "", 0755}},
			    .err = unable},
			{.name = "no_property",
			    .tree = node({prop(other, r.value)}), .err = unable},
			{.name = "empty_property",
			    .tree = node({prop(r.name, "")}),
			    .err = failed + "No data\n"},
			{.name = "directory", .tree = node({dir_prop(r.name)}),
			    .err = failed, .error_number = EISDIR},
			{.name = "unreadable",
			    .tree = node({secret(r.name, r.value)}),
			    .err = unable, .runner = Runner::unprivileged},
			{.name = "read_error", .tree = node({prop(r.name, r.value)}),
			    .err = failed, .runner = Runner::read_fails,
			    .error_number = EIO},
		};
		for (Case c : rows) {
			c.name = r.name + "_" + c.name;
			c.args = r.args;
			c.status = exited(1);
			cases.push_back(c);
		}
	}
	return cases;
}

/* Output that fails is a failure, not a success that printed nothing. */
std::vector<Case>
output_cases()
{
	std::vector<Case> cases;
	for (const Report &r : reports) {
		const std::string failed = "Failed to write bootloader " + r.name +
		    ": ";
		const std::vector<Case> rows = {
			{.name = "dev_full", .err = failed, .status = exited(1),
			    .output = Output::dev_full, .error_number = ENOSPC},
			{.name = "closed_stdout", .err = failed,
			    .status = exited(1), .output = Output::closed,
			    .error_number = EBADF},
			{.name = "broken_pipe_sigpipe_ignored", .err = failed,
			    .status = exited(1),
			    .output = Output::broken_pipe_sigpipe_ignored,
			    .error_number = EPIPE},
			/* As for any filter, a closed pipe ends it silently. */
			{.name = "broken_pipe", .status = killed_by(SIGPIPE),
			    .output = Output::broken_pipe},
			/* A write cut short is finished, not reported. */
			{.name = "short_first_write", .out = r.out,
			    .runner = Runner::short_first_write},
		};
		for (Case c : rows) {
			c.name = r.name + "_" + c.name;
			c.args = r.args;
			c.tree = node({prop(r.name, r.value)});
			cases.push_back(c);
		}
	}
	/* Nothing to print is no failure, wherever the output goes. */
	cases.push_back({.name = "log_nothing_to_print_dev_full",
	    .args = std::vector<std::string>{"-l"},
	    .tree = node({prop("log", "\n\n\0"s)}),
	    .output = Output::dev_full});
	return cases;
}

/*
 * What the export makes of a byte that stands alone (not part of a longer
 * UTF-8 sequence), as its manual page says: valid UTF-8 is kept, but for
 * the format's escapes; any other byte, and NUL, is the text \xhh, whose
 * backslash is escaped in turn.
 */
std::string
label_byte(unsigned char b)
{
	char hex[8];
	(void)std::snprintf(hex, sizeof(hex), "\\\\x%02x", b);
	if (b == 0 || b >= 0x80)
		return hex;
	if (b == '\\' || b == '"')
		return "\\"s + static_cast<char>(b);
	if (b == '\n')
		return "\\n";
	return std::string(1, static_cast<char>(b));
}

std::string
json_byte(unsigned char b)
{
	char hex[8];
	if (b == '\t')
		return "\\t";
	if (b == '\r')
		return "\\r";
	if (b != 0 && b < 0x20 && b != '\n') {
		(void)std::snprintf(hex, sizeof(hex), "\\u%04x", b);
		return hex;
	}
	return label_byte(b);
}

/* BYTES, each as MAP makes it of a byte alone. */
std::string
each_byte(const std::string &bytes, std::string (*map)(unsigned char))
{
	std::string s;
	for (const char c : bytes)
		s += map(static_cast<unsigned char>(c));
	return s;
}

/* The export's whole text for a version read (LABEL as it must appear), or for REASON. */
std::string
metrics(const std::optional<std::string> &label, const std::string &reason = "")
{
	std::string s;
	if (label)
		s += "# HELP ostrelin_bootloader_info The bootloader's version, as ostrelin-info reports it; always 1.\n"
		     "# TYPE ostrelin_bootloader_info gauge\n"
		     "ostrelin_bootloader_info{version=\"" + *label + "\"} 1\n";
	s += "# HELP ostrelin_bootloader_version_success Whether ostrelin-info reported the bootloader's version (1) or not (0).\n"
	     "# TYPE ostrelin_bootloader_version_success gauge\n"
	     "ostrelin_bootloader_version_success "s + (label ? "1" : "0") + "\n"
	     "# HELP ostrelin_bootloader_version_failure Why ostrelin-info did not report the bootloader's version: 1 for the reason it met, 0 for the others.\n"
	     "# TYPE ostrelin_bootloader_version_failure gauge\n";
	for (const char *r : {"empty", "missing", "unreadable"})
		s += "ostrelin_bootloader_version_failure{reason=\""s + r + "\"} " +
		    (reason == r ? "1" : "0") + "\n";
	return s;
}

/* One report's two keys: TEXT (as it must appear) and a null error, or the error. */
std::string
json_report(const std::string &name, const std::optional<std::string> &text,
    const std::string &error = "")
{
	if (text)
		return "\"" + name + "\": \"" + *text + "\", \"" + name + "_error\": null";
	return "\"" + name + "\": null, \"" + name + "_error\": \"" + error + "\"";
}

std::string
fact(const std::string &version, const std::string &log)
{
	return "{" + version + ", " + log + "}\n";
}

/*
 * The export's mapping of bytes, exactly: every byte alone in the version
 * (where NUL is kept) and in the log (where NUL ends the text), the
 * sequences that are and are not UTF-8, and the longest texts.
 */
std::vector<Case>
export_text_cases()
{
	std::vector<Case> cases;
	const auto both = [](const std::string &version, const std::string &log) {
		return node({prop("version", version), prop("log", log)});
	};
	for (int i = 0; i < 256; i++) {
		const auto b = static_cast<unsigned char>(i);
		char name[32];
		(void)std::snprintf(name, sizeof(name), "byte_%02x", b);
		const std::string version = "v"s + static_cast<char>(b) + "\0"s;
		const std::string log = "l"s + static_cast<char>(b) + "\0"s;
		/* "x"s + ... appends: GCC 12 warns wrongly of the insert that "x" + ... makes. */
		const std::string log_json = b == 0 ? "l"s : "l"s + json_byte(b);
		cases.push_back({.name = "prometheus_"s + name, .args = {{"prometheus"}},
		    .tree = both(version, log), .out = metrics("v"s + label_byte(b)),
		    .exports = true});
		cases.push_back({.name = "json_"s + name, .args = {{"json"}},
		    .tree = both(version, log),
		    .out = fact(json_report("version", "v"s + json_byte(b)),
			json_report("log", log_json)),
		    .exports = true});
	}
	/* Each row: a name, the bytes, and the label they must give. */
	const std::vector<std::tuple<std::string, std::string, std::string>> sequences = {
		{"two_bytes", "\xc3\xa9", "\xc3\xa9"},
		{"three_bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
		{"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
		{"first_of_three_bytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
		{"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
		{"last_of_three_bytes", "\xef\xbf\xbf", "\xef\xbf\xbf"},
		{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
		{"overlong_two", "\xc0\xaf", each_byte("\xc0\xaf", label_byte)},
		{"overlong_three", "\xe0\x80\xaf", each_byte("\xe0\x80\xaf", label_byte)},
		{"overlong_four", "\xf0\x80\x80\xaf", each_byte("\xf0\x80\x80\xaf", label_byte)},
		{"surrogate", "\xed\xa0\x80", each_byte("\xed\xa0\x80", label_byte)},
		{"above_10ffff", "\xf4\x90\x80\x80", each_byte("\xf4\x90\x80\x80", label_byte)},
		{"cut_short", "\xe2\x82", each_byte("\xe2\x82", label_byte)},
		{"cut_by_ascii", "\xe2\x82x", each_byte("\xe2\x82", label_byte) + "x"},
		{"continuation_alone", "\x80\xbf", each_byte("\x80\xbf", label_byte)},
		{"valid_after_invalid", "\xff\xc3\xa9", each_byte("\xff", label_byte) + "\xc3\xa9"},
		{"mapped_text_itself", "\\x80", "\\\\x80"},
	};
	for (const auto &[name, bytes, label] : sequences)
		cases.push_back({.name = "prometheus_" + name, .args = {{"prometheus"}},
		    .tree = both(bytes + "\0"s, log_value), .out = metrics(label),
		    .exports = true});
	/* A character cut by the version's 128 bytes is no character. */
	cases.push_back({.name = "prometheus_character_cut_at_128", .args = {{"prometheus"}},
	    .tree = both(pattern(126) + "\xc3\xa9\0"s, log_value),
	    .out = metrics(pattern(126) + label_byte(0xc3)), .exports = true});
	/* The longest texts: each of the log's 4096 bytes six bytes long. */
	std::string escapes;
	for (int i = 0; i < 4096; i++)
		escapes += "\\u001b";
	cases.push_back({.name = "json_longest_log", .args = {{"json"}},
	    .tree = both("\x1b"s + "\0"s, std::string(5000, '\x1b')),
	    .out = fact(json_report("version", "\\u001b"), json_report("log", escapes)),
	    .exports = true});
	std::string every;
	for (int i = 0; i < 4096; i++)
		every += static_cast<char>(1 + i % 255);
	cases.push_back({.name = "json_every_byte_log", .args = {{"json"}},
	    .tree = both(version_value, "\n\n" + every),
	    .out = fact(json_report("version", "1.2.3"), json_report("log", each_byte(every.substr(0, 4094), json_byte))),
	    .exports = true});
	return cases;
}

/* What the export says when a report fails, and when its output does. */
std::vector<Case>
export_failure_cases()
{
	const Tree typical = node({prop("version", version_value), prop("log", log_value)});
	const std::string unable_version = "Unable to retrieve bootloader version.";
	const std::string unable_log = "Unable to retrieve bootloader log.";
	const std::string version_json = json_report("version", "1.2.3");
	const std::string log_json = json_report("log", each_byte(log_text, json_byte));
	using Args = std::vector<std::string>;
	return {
		{.name = "prometheus_typical", .args = Args{"prometheus"}, .tree = typical,
		    .out = metrics("1.2.3"), .exports = true},
		{.name = "json_typical", .args = Args{"json"}, .tree = typical,
		    .out = fact(version_json, log_json), .exports = true},
		{.name = "prometheus_no_node", .args = Args{"prometheus"},
		    .out = metrics(std::nullopt, "missing"), .exports = true},
		{.name = "json_no_node", .args = Args{"json"},
		    .out = fact(json_report("version", std::nullopt, unable_version),
			json_report("log", std::nullopt, unable_log)),
		    .exports = true},
		{.name = "prometheus_empty", .args = Args{"prometheus"},
		    .tree = node({prop("version", ""), prop("log", "")}),
		    .out = metrics(std::nullopt, "empty"), .exports = true},
		{.name = "json_empty", .args = Args{"json"},
		    .tree = node({prop("version", ""), prop("log", "")}),
		    .out = fact(json_report("version", std::nullopt,
				    "Failed to read bootloader version from device tree: No data"),
			json_report("log", std::nullopt,
			    "Failed to read bootloader log from device tree: No data")),
		    .exports = true},
		/* One that may not be opened is there, but unreadable. */
		{.name = "prometheus_unreadable", .args = Args{"prometheus"},
		    .tree = node({secret("version", version_value)}),
		    .out = metrics(std::nullopt, "unreadable"), .runner = Runner::unprivileged,
		    .exports = true},
		{.name = "dev_full", .args = Args{"prometheus"}, .tree = typical,
		    .err = "ostrelin-info-export: cannot write standard output\n",
		    .status = exited(1), .output = Output::dev_full, .exports = true},
		{.name = "closed_stdout", .args = Args{"json"}, .tree = typical,
		    .err = "ostrelin-info-export: cannot write standard output\n",
		    .status = exited(1), .output = Output::closed, .exports = true},
		{.name = "broken_pipe", .args = Args{"prometheus"}, .tree = typical,
		    .status = killed_by(SIGPIPE), .output = Output::broken_pipe, .exports = true},
		{.name = "short_first_write", .args = Args{"prometheus"}, .tree = typical,
		    .out = metrics("1.2.3"), .runner = Runner::short_first_write, .exports = true},
		{.name = "usage", .args = Args{"yaml"},
		    .err = "usage: ostrelin-info-export prometheus|json [FILE]\n"
			   "       ostrelin-info-export sw-versions FILE [NAME]\n",
		    .status = exited(2), .exports = true},
	};
}

/* zlib's CRC-32, which U-Boot keeps at the head of each copy of its environment. */
constexpr uint32_t
crc32(std::string_view bytes)
{
	uint32_t crc = 0xffffffffU;
	for (const char c : bytes) {
		crc ^= static_cast<unsigned char>(c);
		for (int k = 0; k < 8; k++)
			crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xedb88320U : crc >> 1;
	}
	return ~crc;
}
/* The check value that every CRC-32 of this kind gives. */
static_assert(crc32("123456789") == 0xcbf43926U);

/*
 * A copy of U-Boot's environment, SIZE bytes: the CRC, little-endian, of
 * what follows, a redundant copy's FLAG, then VARS and NULs to the end.
 */
std::string
uboot_copy(const std::string &vars, size_t size = 256, std::optional<unsigned char> flag = {})
{
	std::string data = vars;
	data.resize(size - 4 - (flag ? 1 : 0), '\0');
	if (flag)
		data.insert(data.begin(), static_cast<char>(*flag));
	const uint32_t crc = crc32(std::string_view(data).substr(flag ? 1 : 0));
	std::string head;
	for (int i = 0; i < 4; i++)
		head += static_cast<char>((crc >> (8 * i)) & 0xffU);
	return head + data;
}

std::string
bad_crc(std::string copy)
{
	copy[0] = static_cast<char>(copy[0] ^ 1);
	return copy;
}

/* What the export must say of U-Boot's environment: why it was not read, or what it read. */
struct Uboot {
	std::string reason{};
	std::optional<std::string> copy{}; /* as its label must appear */
	bool trial = false;
	std::optional<std::string> boots{};
	bool rolled_back = false;
};

std::string
uboot_metrics(const Uboot &u)
{
	std::string s;
	auto gauge = [&s](const std::string &name, const char *help, const std::string &samples) {
		s += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n" + samples;
	};
	gauge("ostrelin_bootloader_env_success",
	    "Whether U-Boot's environment, where /etc/fw_env.config places it, was read with a good CRC (1) or not (0).",
	    "ostrelin_bootloader_env_success "s + (u.reason.empty() ? "1" : "0") + "\n");
	std::string reasons;
	for (const char *r : {"config", "crc", "unreadable"})
		reasons += "ostrelin_bootloader_env_failure{reason=\""s + r + "\"} " +
		    (u.reason == r ? "1" : "0") + "\n";
	gauge("ostrelin_bootloader_env_failure",
	    "Why U-Boot's environment was not read: 1 for the reason it met, 0 for the others.", reasons);
	if (!u.reason.empty())
		return s;
	if (u.copy)
		gauge("ostrelin_bootloader_copy_info",
		    "The copy of the bootloader that U-Boot's environment selects, the value of its variable bootloader_copy; always 1.",
		    "ostrelin_bootloader_copy_info{copy=\"" + *u.copy + "\"} 1\n");
	gauge("ostrelin_bootloader_update_trial",
	    "Whether an update of the bootloader is on trial: installed and not yet confirmed, U-Boot's upgrade_available.",
	    "ostrelin_bootloader_update_trial "s + (u.trial ? "1" : "0") + "\n");
	if (u.boots)
		gauge("ostrelin_bootloader_update_trial_boots",
		    "The boots that U-Boot counted of the update on trial, its bootcount.",
		    "ostrelin_bootloader_update_trial_boots " + *u.boots + "\n");
	gauge("ostrelin_bootloader_update_rolled_back",
	    "Whether U-Boot gave up on an update of the bootloader and booted the other copy (1) or not (0): its bootcount went past its bootlimit.",
	    "ostrelin_bootloader_update_rolled_back "s + (u.rolled_back ? "1" : "0") + "\n");
	return s;
}

/*
 * U-Boot's environment as /etc/fw_env.config places it, in a file under
 * /sys/firmware: which copy is taken, how its variables are found, and
 * what the configuration, the device and the CRC may refuse.  The
 * version is read in every case, so that the lines follow the others.
 */
std::vector<Case>
uboot_env_cases()
{
	const std::string env = "/sys/firmware/uboot.env";
	const std::string at_0 = env + " 0 100\n";
	const std::string pair = env + " 0 100\n" + env + " 256 100\n";
	const std::string copy_a = "bootloader_copy=a\0"s;
	const std::string copy_b = "bootloader_copy=b\0"s;
	const Uboot a{.copy = "a"};
	const Uboot b{.copy = "b"};
	const Uboot none{};
	const Uboot config{.reason = "config"};
	const Uboot crc{.reason = "crc"};
	const Uboot unreadable{.reason = "unreadable"};
	const auto file = [&](const std::string &bytes) {
		return Entry{"uboot.env", false, bytes, 0644};
	};
	/* Each row: a name, the configuration, the device's bytes, and what they must give. */
	const std::vector<std::tuple<std::string, std::string, std::string, Uboot>> rows = {
		/*
		 * The offset skips a copy that would also pass; each base of
		 * strtoull for it, and the size in hexadecimal, with or without 0x.
		 */
		{"single", "# U-Boot's\n\n" + env + " 0x100 100\n",
		    uboot_copy(copy_b) + uboot_copy(copy_a), a},
		{"single_octal_offset", env + " 0400 0x100\n", uboot_copy(copy_b) + uboot_copy(copy_a), a},
		{"single_bad_crc", at_0, bad_crc(uboot_copy(copy_a)), crc},
		/* A single copy's CRC covers byte 4, a redundant one's starts after it. */
		{"single_read_as_redundant", pair, uboot_copy(copy_a) + uboot_copy(copy_b), crc},
		{"redundant_first_newer", pair, uboot_copy(copy_a, 256, 5) + uboot_copy(copy_b, 256, 4), a},
		{"redundant_second_newer", pair, uboot_copy(copy_a, 256, 4) + uboot_copy(copy_b, 256, 5), b},
		{"redundant_second_wrapped", pair,
		    uboot_copy(copy_a, 256, 255) + uboot_copy(copy_b, 256, 0), b},
		{"redundant_first_wrapped", pair,
		    uboot_copy(copy_a, 256, 0) + uboot_copy(copy_b, 256, 255), a},
		{"redundant_equal_flags", pair, uboot_copy(copy_a, 256, 7) + uboot_copy(copy_b, 256, 7), a},
		{"redundant_newer_bad_crc", pair,
		    uboot_copy(copy_a, 256, 4) + bad_crc(uboot_copy(copy_b, 256, 5)), a},
		{"redundant_first_bad_crc", pair,
		    bad_crc(uboot_copy(copy_a, 256, 5)) + uboot_copy(copy_b, 256, 4), b},
		{"redundant_both_bad_crc", pair,
		    bad_crc(uboot_copy(copy_a, 256, 5)) + bad_crc(uboot_copy(copy_b, 256, 4)), crc},
		/* Two devices, the second one's copy at its start. */
		{"redundant_two_devices", env + " 0 100\n/sys/firmware/second 0 100\n",
		    uboot_copy(copy_a, 256, 1), b},
		/* What follows the copy on the device is not its value's. */
		{"last_without_nul", env + " 0 18\n", uboot_copy("bootloader_copy=abcd", 24) + "ef\0"s,
		    {.copy = "abcd"}},
		{"full_to_its_size", env + " 0 0x19\n", uboot_copy("bootloader_copy=abcd\0"s, 25) + "x"s,
		    {.copy = "abcd"}},
		{"ends_at_empty_string", at_0, uboot_copy("x=1\0\0"s + copy_a), none},
		{"name_a_prefix", at_0,
		    uboot_copy("bootcount_max=9\0xbootcount=8\0bootcount\0bootcount=2\0"s +
			"bootloader_copy_old=z\0"s + copy_a + "bootloader_copy_new=y\0"s),
		    {.copy = "a", .boots = "2"}},
		{"later_replaces_earlier", at_0, uboot_copy(copy_b + copy_a), a},
		{"no_variables", at_0, uboot_copy(""), none},
		/* 256 is 0x256 bytes to the tools, more than the device holds. */
		{"size_decimal_is_hex", env + " 0 256\n", uboot_copy(copy_a), unreadable},
		{"size_upper_case", env + " 0 0X1A\n", uboot_copy(copy_a, 26), a},
		{"size_not_hex", env + " 0 10g\n", uboot_copy(copy_a), config},
		{"smallest", env + " 0 6\n", uboot_copy("", 6), none},
		{"smallest_redundant", env + " 0 6\n" + env + " 6 6\n",
		    uboot_copy("", 6, 1) + uboot_copy("", 6, 2), none},
		{"largest", env + " 0 100000\n", uboot_copy(copy_a, 1048576), a},
		{"blanks_crlf_and_extra_fields", " \t# x\r\n\t" + env + "\t0\t100 0x10000 2 more\r\n",
		    uboot_copy(copy_a), a},
		/* The configuration. */
		{"config_empty", "", uboot_copy(copy_a), config},
		{"config_only_comments", "# " + at_0 + "\n   \n", uboot_copy(copy_a), config},
		{"config_three_lines", pair + env + " 512 100\n", uboot_copy(copy_a), config},
		{"config_no_size", env + " 0\n", uboot_copy(copy_a), config},
		{"config_offset_not_a_number", env + " 0x0z 100\n", uboot_copy(copy_a), config},
		{"config_bare_0x", env + " 0x 100\n", uboot_copy(copy_a), config},
		{"config_size_not_a_number", env + " 0 100k\n", uboot_copy(copy_a), config},
		{"config_negative_offset", env + " -256 100\n", uboot_copy(copy_a), config},
		{"config_offset_out_of_range", env + " 99999999999999999999 100\n", uboot_copy(copy_a), config},
		{"config_size_too_small", env + " 0 5\n", uboot_copy(copy_a), config},
		{"config_size_too_large", env + " 0 100001\n", uboot_copy(copy_a), config},
		{"config_sizes_differ", env + " 0 100\n" + env + " 256 200\n", uboot_copy(copy_a), config},
		/* Found by the fuzz target: a device's name cut short by a NUL in its field. */
		{"config_nul_in_device", env + "\0x 0 100\n"s, uboot_copy(copy_a), config},
		{"config_nul_after_line", at_0 + "\0"s, uboot_copy(copy_a), config},
		/* The device. */
		{"device_missing", "/sys/firmware/none 0 100\n", uboot_copy(copy_a), unreadable},
		{"device_too_short", env + " 1 100\n", uboot_copy(copy_a), unreadable},
		{"device_directory", "/sys/firmware 0 100\n", uboot_copy(copy_a), unreadable},
		{"device_fifo", "/sys/firmware/fifo 0 100\n", uboot_copy(copy_a), unreadable},
		{"device_by_link", "/sys/firmware/by-partlabel/uboot-env 0 100\n", uboot_copy(copy_a), a},
		/* The update on trial, and U-Boot's giving up on it. */
		{"on_trial", at_0,
		    uboot_copy(copy_a + "upgrade_available=1\0bootcount=1\0bootlimit=3\0"s),
		    {.copy = "a", .trial = true, .boots = "1"}},
		{"on_trial_past_limit", at_0,
		    uboot_copy("upgrade_available=1\0bootcount=4\0bootlimit=3\0"s),
		    {.trial = true, .boots = "4"}},
		{"rolled_back", at_0,
		    uboot_copy(copy_b + "upgrade_available=0\0bootcount=4\0bootlimit=3\0"s),
		    {.copy = "b", .boots = "4", .rolled_back = true}},
		{"rolled_back_no_upgrade_variable", at_0, uboot_copy("bootcount=10\0bootlimit=9\0"s),
		    {.boots = "10", .rolled_back = true}},
		{"at_limit", at_0, uboot_copy("upgrade_available=0\0bootcount=3\0bootlimit=3\0"s),
		    {.boots = "3"}},
		{"no_limit", at_0, uboot_copy("upgrade_available=0\0bootcount=4\0"s), {.boots = "4"}},
		/* U-Boot's limit of 0 is none: it never falls back. */
		{"limit_zero", at_0, uboot_copy("upgrade_available=0\0bootcount=4\0bootlimit=0\0"s),
		    {.boots = "4"}},
		{"limit_not_a_number", at_0,
		    uboot_copy("upgrade_available=0\0bootcount=4\0bootlimit=3x\0"s), {.boots = "4"}},
		{"largest_count", at_0, uboot_copy("bootcount=999999999\0bootlimit=1\0"s),
		    {.boots = "999999999", .rolled_back = true}},
		{"leading_zeros", at_0, uboot_copy("bootcount=007\0bootlimit=0010\0"s), {.boots = "7"}},
		{"trial_not_exactly_1", at_0, uboot_copy("upgrade_available=1 \0bootcount=2\0"s),
		    {.boots = "2"}},
		{"trial_empty", at_0, uboot_copy("upgrade_available=\0"s), none},
		/* The copy's label. */
		{"copy_escaped", at_0, uboot_copy("bootloader_copy=a\"b\\c\nd\xff\0"s),
		    {.copy = "a\\\"b\\\\c\\nd" + label_byte(0xff)}},
		{"copy_empty", at_0, uboot_copy("bootloader_copy=\0"s), {.copy = ""}},
		{"copy_64_bytes", at_0, uboot_copy("bootloader_copy=" + pattern(64) + "\0"s),
		    {.copy = pattern(64)}},
		{"copy_65_bytes", at_0, uboot_copy("bootloader_copy=" + pattern(65) + "\0"s), none},
	};
	std::vector<Case> cases;
	for (const auto &[name, conf, bytes, says] : rows) {
		Tree tree = node({prop("version", version_value), file(bytes)});
		tree.push_back({"second", false, uboot_copy(copy_b, 256, 2), 0644});
		tree.push_back({"fifo", false, "", S_IFIFO | 0644});
		tree.push_back({"by-partlabel/uboot-env", false, "../uboot.env", S_IFLNK | 0777});
		cases.push_back({.name = name, .args = {{"prometheus"}}, .tree = tree,
		    .out = metrics("1.2.3") + uboot_metrics(says), .exports = true,
		    .fw_env_config = conf});
	}
	const std::vector<std::tuple<std::string, std::string, Uboot>> counts = {
		{"plus", "+4", none}, {"hex", "0x4", none}, {"blank", " 4", none}, {"empty", "", none},
		{"ten_digits", "1234567890", none}, {"nine_digits", "123456789", {.boots = "123456789"}},
	};
	for (const auto &[name, count, says] : counts)
		cases.push_back({.name = "bootcount_" + name, .args = {{"prometheus"}},
		    .tree = node({prop("version", version_value),
			file(uboot_copy("bootlimit=1\0bootcount="s + count + "\0"s))}),
		    .out = metrics("1.2.3") +
			uboot_metrics({.boots = says.boots, .rolled_back = says.boots.has_value()}),
		    .exports = true, .fw_env_config = at_0});
	/*
	 * A configuration that another user may write points root's export
	 * at an image of theirs; a group that may is root's alone.
	 */
	for (const auto &[name, mode, group, says] :
	    {std::tuple{"config_others_may_write", 0646, 0, config},
		std::tuple{"config_root_group_may_write", 0664, 0, a},
		std::tuple{"config_other_group_may_write", 0664, 1, config},
		std::tuple{"config_other_group_may_read", 0644, 1, a}})
		cases.push_back({.name = name, .args = {{"prometheus"}},
		    .tree = node({prop("version", version_value), file(uboot_copy(copy_a))}),
		    .out = metrics("1.2.3") + uboot_metrics(says), .exports = true,
		    .fw_env_config = at_0, .fw_env_config_mode = static_cast<mode_t>(mode),
		    .fw_env_config_group = static_cast<gid_t>(group)});
	/* A device without U-Boot's tools has no configuration, and no lines of it. */
	cases.push_back({.name = "no_config", .args = {{"prometheus"}},
	    .tree = node({prop("version", version_value), file(uboot_copy(copy_a))}),
	    .out = metrics("1.2.3"), .exports = true});
	/* The configuration's bound, 4096 bytes. */
	const std::string padding(4096 - at_0.size() - 1, ' ');
	for (const auto &[name, extra, says] : {std::tuple{"config_4096_bytes", "", a},
		 std::tuple{"config_longer_than_4096", " ", config}})
		cases.push_back({.name = name, .args = {{"prometheus"}},
		    .tree = node({prop("version", version_value), file(uboot_copy(copy_a))}),
		    .out = metrics("1.2.3") + uboot_metrics(says), .exports = true,
		    .fw_env_config = at_0 + padding + extra + "\n"});
	return cases;
}

/*
 * The push's URL, as far as it can be judged with no peer: what is no
 * URL, where plain http would go to another host than this one (by
 * address, whatever the name says), and a URL taken as it is.  A peer on
 * port 1 of this host is not expected: the push connects, and is refused.
 */
std::vector<Case>
push_cases()
{
	Tree tree = node({prop("version", version_value)});
	tree.push_back({"token", false, "t0k3n\n", 0600});
	const std::string usage = "usage: ostrelin-info-push [--allow-http] [--ca-file FILE] URL "
				  "TOKEN-FILE FILE\n";
	std::vector<Case> cases = {
		{.name = "usage", .err = usage, .status = exited(2), .push = true},
		{.name = "usage_two_operands", .args = {{"http://127.0.0.1/", "/sys/firmware/token"}},
		    .err = usage, .status = exited(2), .push = true},
	};
	const std::vector<std::pair<std::string, std::string>> not_urls = {
		{"ftp", "ftp://127.0.0.1/x"},
		{"no_host", "http:///x"},
		{"user_info", "http://user:secret@127.0.0.1:8080/x"},
		{"space", "http://127.0.0.1:8080/a b"},
		{"control_character", "http://127.0.0.1:8080/x\r\nX-Injected: 1"},
		{"port_not_a_number", "http://127.0.0.1:80x/"},
		/* The resolver would take it modulo 65536, to another port. */
		{"port_too_large", "http://127.0.0.1:99999/"},
		{"port_zero", "http://127.0.0.1:0/"},
		{"v6_unclosed", "http://[::1:8080/"},
	};
	/* A push of the token and the file to URL, which fails with ERR. */
	auto push_to = [&tree](const std::string &name, const std::string &url,
			   const std::string &err) {
		return Case{.name = name,
		    .args = {{url, "/sys/firmware/token", "/sys/firmware/out.prom"}}, .tree = tree,
		    .err = err, .status = exited(1), .push = true};
	};
	for (const auto &[name, url] : not_urls)
		cases.push_back(push_to("not_a_url_" + name, url,
		    "ostrelin-info-push: " + url + ": not an http:// or https:// URL with a host\n"));
	const std::vector<std::tuple<std::string, std::string, std::string>> elsewhere = {
		{"another_host", "http://10.0.0.1:8080/x", "10.0.0.1"},
		{"v4_mapped", "http://[::ffff:10.0.0.1]:8080/x", "::ffff:10.0.0.1"},
		{"v4_mapped_loopback", "http://[::ffff:127.0.0.1]:8080/x", "::ffff:127.0.0.1"},
		{"unspecified", "http://0.0.0.0:8080/x", "0.0.0.0"},
	};
	for (const auto &[name, url, host] : elsewhere)
		cases.push_back(push_to("plain_http_to_" + name, url,
		    "ostrelin-info-push: " + url +
			": plain http would show the token to the network; use https, or "
			"--allow-http to send it to " + host + " all the same\n"));
	const std::vector<std::pair<std::string, std::string>> this_host = {
		{"loopback_net", "http://127.1.2.3:1/x"},
		{"v6_loopback", "http://[::1]:1/x"},
		{"braces_taken_as_they_are", "http://127.0.0.1:1/x{,/y}[1-2]"},
	};
	for (const auto &[name, url] : this_host) {
		Case c = push_to("plain_http_to_" + name, url,
		    "ostrelin-info-push: cannot connect to " + url + ": ");
		c.error_number = ECONNREFUSED;
		cases.push_back(c);
	}
	return cases;
}

/*
 * The C library's text for an error number, from a probe built with the
 * tool's own toolchain and run the way the tool runs (through the emulator
 * for a cross build), so that the expectations hold for any C library.
 */
std::string
c_library_text(int number)
{
	static std::map<int, std::string> texts;
	const auto known = texts.find(number);
	if (known != texts.end())
		return known->second;
	std::vector<std::string> words = emulator;
	words.push_back(probe_path);
	words.push_back(std::to_string(number));
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	const Outcome o = run_child([&] { execvp(argv[0], argv.data()); },
	    Stdout::read, false);
	std::string text = o.out;
	if (o.status != exited(0) || text.empty() || text.back() != '\n') {
		ADD_FAILURE() << "the strerror probe " << probe_path
			      << " failed for " << number << ": " << o.status
			      << ", stderr " << o.err;
		return "";
	}
	text.pop_back();
	return texts[number] = text;
}

class Tool : public testing::TestWithParam<Case> {};

TEST_P(Tool, PrintsExactBytes)
{
	const Case &c = GetParam();
	std::string why = namespace_problem();
	if (why.empty() && needs_etc(c))
		why = overlay_problem();
	/* A user namespace maps no group but the caller's own. */
	if (why.empty() && c.fw_env_config_group != 0 && geteuid() != 0)
		why = "a file of another group needs root";
	if (why.empty() && c.runner == Runner::read_fails && !on_path("strace"))
		why = "strace is not installed";
	if (why.empty() && c.runner == Runner::short_first_write &&
	    !can_shorten_writes)
		why = "no short-write injection for this architecture";
	if (!why.empty()) {
		if (running_in_ci())
			FAIL() << why << " (and CI=true)";
		GTEST_SKIP() << why;
	}

	std::string err = c.err;
	if (c.error_number != 0)
		err += c_library_text(c.error_number) + "\n";
	const Outcome o = run_case(c);
	EXPECT_EQ(o.out, c.out) << "standard output";
	EXPECT_EQ(o.err, err) << "standard error";
	EXPECT_EQ(o.status, c.status);
	if (c.runner == Runner::short_first_write) {
		EXPECT_TRUE(o.shortened) << "no write to stdout was cut short";
	}
}

std::string
case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Arguments, Tool, testing::ValuesIn(argument_cases()),
    case_name);
INSTANTIATE_TEST_SUITE_P(Version, Tool, testing::ValuesIn(version_cases()),
    case_name);
INSTANTIATE_TEST_SUITE_P(Log, Tool, testing::ValuesIn(log_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Failure, Tool, testing::ValuesIn(failure_cases()),
    case_name);
INSTANTIATE_TEST_SUITE_P(Output, Tool, testing::ValuesIn(output_cases()),
    case_name);
INSTANTIATE_TEST_SUITE_P(ExportText, Tool, testing::ValuesIn(export_text_cases()),
    case_name);
INSTANTIATE_TEST_SUITE_P(Export, Tool, testing::ValuesIn(export_failure_cases()),
    case_name);
INSTANTIATE_TEST_SUITE_P(UbootEnv, Tool, testing::ValuesIn(uboot_env_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Push, Tool, testing::ValuesIn(push_cases()), case_name);

} // namespace

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		if (arg.rfind("--tool=", 0) == 0) {
			tool_path = arg.substr(7);
		} else if (arg.rfind("--export=", 0) == 0) {
			export_path = arg.substr(9);
		} else if (arg.rfind("--push=", 0) == 0) {
			push_path = arg.substr(7);
		} else if (arg.rfind("--probe=", 0) == 0) {
			probe_path = arg.substr(8);
		} else if (arg.rfind("--emulator-arg=", 0) == 0) {
			emulator.push_back(arg.substr(15));
		} else {
			std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
			return 2;
		}
	}
	/* Test discovery lists the cases without naming the tool. */
	if ((tool_path.empty() || export_path.empty() || probe_path.empty()) &&
	    !GTEST_FLAG_GET(list_tests)) {
		std::fprintf(stderr, "usage: %s --tool=PATH --export=PATH [--push=PATH] --probe=PATH "
		    "[--emulator-arg=WORD ...] [gtest options]\n", argv[0]);
		return 2;
	}
	/*
	 * An emulator is started with an argv of its own and passes the tool
	 * one, so the case without argv cannot run through it: it is left out
	 * there, listing included, and proven by the native builds.
	 */
	std::string left_out;
	if (!emulator.empty())
		left_out = "Arguments/Tool.PrintsExactBytes/no_argv";
	/*
	 * Debian 12's qemu-user does not run the push's forked child where
	 * the push is linked against glibc (for aarch64 it hung before its
	 * first system call, for armhf it died of SIGSEGV), so the push's
	 * cases that start its name lookup are proven by the native builds,
	 * on the arm64 host too.
	 */
	if (!emulator.empty())
		left_out += ":Push/Tool.PrintsExactBytes/plain_http_to_*";
	/* A static build against glibc has no push, nor then its cases. */
	if (push_path.empty())
		left_out += (left_out.empty() ? "" : ":") + "Push/*"s;
	if (!left_out.empty()) {
		std::string filter = GTEST_FLAG_GET(filter);
		filter += filter.find('-') == std::string::npos ? "-" : ":";
		GTEST_FLAG_SET(filter, filter + left_out);
	}
	/* Pipes must not land on 0, 1 or 2 when the driver starts without them. */
	int fd;
	while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd < 3) {
	}
	if (fd >= 0)
		close(fd);
	const int rc = RUN_ALL_TESTS();
	/*
	 * A table runs in one process; one that skipped rows and failed none
	 * says so to CTest (its skip status) rather than passing, while a
	 * failed row still fails it.
	 */
	if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
		return 77;
	return rc;
}
