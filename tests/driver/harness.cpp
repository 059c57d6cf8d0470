/*
 * Runs the built ostrelin-info, ostrelin-info-export and ostrelin-info-push
 * as child processes against device trees laid out by each case, and
 * compares their standard output, standard error and exit status byte for
 * byte.  The tables of cases are in the file of each program:
 * tool_test.cpp, export_test.cpp, uboot_env_test.cpp and push_test.cpp.
 *
 * The programs' paths are fixed, so every case runs in a private mount
 * namespace with a tmpfs over /sys/firmware that holds only what the case
 * puts there.
 */
#include "harness.h"
#include "short_write.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


Entry
prop(const std::string &name, const std::string &value)
{
	return {node_dir + "/" + name, false, value, 0444};
}

Entry
secret(const std::string &name, const std::string &value)
{
	return {node_dir + "/" + name, false, value, 0000};
}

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

std::string
pattern(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += static_cast<char>('0' + i % 10);
	return s;
}

std::ostream &
operator<<(std::ostream &os, const Status &s)
{
	if (s.killed)
		return os << "killed by signal " << s.value;
	return os << "exit " << s.value;
}

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

std::string
case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

namespace {

/* Set from the command line by main(). */
std::string tool_path;
std::string export_path;
std::string push_path;
std::string probe_path;
std::vector<std::string> emulator;

const std::string property_root = "/sys/firmware/" + node_dir + "/";

/* Where the programs are bind-mounted inside the namespace (see enter_tree). */
const char tool_in_tree[] = "/sys/firmware/ostrelin-info";
const char export_in_tree[] = "/sys/firmware/ostrelin-info-export";
const char push_in_tree[] = "/sys/firmware/ostrelin-info-push";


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

/*
 * What stops SET_UP, tried in a child as a case would run it, from
 * working here: the step and the system's reason, or "" when it works.
 */
static std::string
problem_in_child(bool (*set_up)(const char **what))
{
	const Outcome o = run_child([set_up] {
		const char *what = nullptr;
		if (set_up(&what))
			_exit(0);
		dprintf(2, "%s: %s", what, std::strerror(errno));
		_exit(1);
	}, Stdout::child_own, false);
	return o.status == exited(0) ? ""s : o.err;
}

/* Why no private device tree can be made here, or "" when one can. */
const std::string &
namespace_problem()
{
	static const std::string why = [] {
		const std::string problem = problem_in_child(enter_namespace);
		if (problem.empty())
			return ""s;
		return "cannot make a private mount namespace with a tmpfs "
		       "over /sys/firmware (" + problem + ")";
	}();
	return why;
}

/* Why no overlay can be made over /etc here, or "" when one can. */
const std::string &
overlay_problem()
{
	static const std::string why = [] {
		const std::string problem = problem_in_child([](const char **what) {
			return enter_namespace(what) && overlay_etc(what);
		});
		return problem.empty() ? ""s : "cannot mount an overlay over /etc (" + problem + ")";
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

} // namespace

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
