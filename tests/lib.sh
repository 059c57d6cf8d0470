# shellcheck shell=sh
# Shell helpers for the scripts around the tool (tests/, bench/run,
# run-on-device), sourced by each.  POSIX sh with `local`, which dash,
# bash and busybox all have, so that every script can source it.

# A check that cannot run skips with exit status 77, which CTest counts as
# skipped; in CI nothing may be left out silently, so there it fails.
skip() {
	echo "SKIP: $*" >&2
	if [ "${CI:-}" = true ]; then
		echo "CI=true: a skip is a failure" >&2
		exit 1
	fi
	exit 77
}
fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# Runs COMMAND with its output in LOG, shown if it fails, with the
# command and its exit status; returns that status.  A command's output
# is kept out of a run's own until it matters.
logged() { # log command...
	local log="$1" rc=0
	shift
	"$@" >"$log" 2>&1 </dev/null || rc=$?
	if [ "$rc" -ne 0 ]; then
		cat "$log" >&2
		echo "$*: exit status $rc; its output is above (kept in $log)" >&2
	fi
	return "$rc"
}

# Writes FILE, the /init of an initramfs whose shell is /bin/busybox: it
# installs busybox's applets, mounts /proc, /sys and /dev, then does what
# standard input says.
busybox_init() { # file
	{
		cat <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
INIT
		cat
	} >"$1" && chmod 755 "$1"
}

# The initramfs of the folder ROOT, as the cpio archive OUT.
make_initrd() { # root out
	(cd "$1" && find . | cpio -o -H newc --quiet) >"$2"
}

# Adds the result of the stage NAME (words), its exit STATUS and its time
# in SECONDS, to $OSTRELIN_RESULTS/results as the line "STATUS SECONDS
# NAME", where CI reads them (.ci/run); nothing without OSTRELIN_RESULTS.
record_result() { # name status seconds
	[ -z "${OSTRELIN_RESULTS:-}" ] || printf '%s %s %s\n' "$2" "$3" "$1" >>"$OSTRELIN_RESULTS/results"
}

# Runs COMMAND and returns its exit status.  A shell that waits for a
# command in the foreground takes a signal only once the command has
# ended, which for a boot or mmdebstrap is minutes; so COMMAND runs in the
# background, and INT, TERM or HUP to the script ends it with SIGNAL (a
# command in the background starts with INT ignored), and the script ends
# once it has.  COMMAND must end whole on SIGNAL: on TERM, timeout passes
# it to its whole process group and mmdebstrap cleans up after itself;
# unshare ignores TERM, but KILL ends it, and --kill-child its namespace
# with it.  timeout itself ends when its command does, not when the rest of
# its group has: a QEMU that pytest started and that took TERM before it
# could act on it would run on, with no parent to end it; so once timeout
# has ended, however it ended, what is left of its group is killed.  The
# script's EXIT trap, if any, runs after that, as it does for a signal that
# comes after COMMAND.
until_done() { # signal command...
	until_done_signal=$1
	shift
	until_done_group=
	# A signal that comes before the command's number is known is held
	# until it is, and acted on then.
	until_done_held=
	trap 'until_done_held=130' INT
	trap 'until_done_held=143' TERM
	trap 'until_done_held=129' HUP
	"$@" &
	until_done_pid=$!
	[ "$1" != timeout ] || until_done_group=$until_done_pid
	trap 'until_done_stop; exit 130' INT
	trap 'until_done_stop; exit 143' TERM
	trap 'until_done_stop; exit 129' HUP
	if [ -n "$until_done_held" ]; then
		until_done_stop
		exit "$until_done_held"
	fi
	local rc=0
	wait "$until_done_pid" || rc=$?
	until_done_end_group
	trap 'exit 130' INT
	trap 'exit 143' TERM
	trap 'exit 129' HUP
	return "$rc"
}

until_done_stop() {
	kill -"$until_done_signal" "$until_done_pid" 2>/dev/null
	wait "$until_done_pid" || :
	until_done_end_group
}

# The group keeps timeout's number while any of it is left, so no other
# process can have taken it.
until_done_end_group() {
	[ -z "$until_done_group" ] || kill -KILL -"$until_done_group" 2>/dev/null || :
}

# Sets cached_root to the path of a Debian 12 root that mmdebstrap made
# for the Debian architecture ARCH with its VARIANT and the PACKAGES (a
# comma-separated list), as FORM: dir, a folder, or tar, a tarball.  It is made once and
# cached in $OSTRELIN_CACHE/NAME (by default /var/cache/ostrelin-info/NAME),
# kept by all of these, so that a change to what goes into it makes a new
# one; the three used last are kept.  Two runs at once make it once: the
# first makes it, the other waits.  Returns 1 with the reason on stderr.
# The path comes in a variable, not on standard output, so that the caller
# runs it in its own shell, whose traps end mmdebstrap (until_done).
cached_root() { # name form arch variant packages
	local cache key dir out
	cache=${OSTRELIN_CACHE:-/var/cache/ostrelin-info}/$1
	key=$(printf '%s\n' bookworm "$2" "$3" "$4" "$5" | sha256sum | cut -c1-16)
	dir=$cache/$key
	case $2 in
	dir) out=$dir/root ;;
	tar) out=$dir/root.tar ;;
	*) echo "cached_root: no form $2" >&2; return 1 ;;
	esac
	mkdir -p "$cache" || return 1
	exec 9>"$cache/lock"
	flock 9
	if [ ! -e "$dir/ready" ]; then
		rm -rf "$dir" && mkdir -p "$dir" || return 1
		echo "$1: making its root file system (cached in $dir)" >&2
		# mmdebstrap makes a tarball of a name that ends in .tar, else a folder.
		if ! logged "$dir/mmdebstrap.log" until_done TERM mmdebstrap --quiet --arch="$3" \
			--variant="$4" --include="$5" bookworm "$out"; then
			echo "mmdebstrap failed" >&2
			exec 9>&-
			return 1
		fi
		: >"$dir/ready"
	fi
	# Its time of last use, by which the cache keeps it.
	touch "$dir"
	find "$cache" -mindepth 1 -maxdepth 1 -type d -printf '%T@ %p\n' | sort -rn |
		awk -v keep="$dir" '$2 != keep { print $2 }' | tail -n +3 | xargs -r rm -rf
	exec 9>&-
	# shellcheck disable=SC2034 # the caller reads it
	cached_root=$out
}

# The test presets, as tests/presets.cmake reads them from the source
# tree's CMakePresets.json (the current folder must be the tree's top):
# every one, or with `arm64-host` those that .ci/arm64-host runs.  CMake
# reads them, so tests/need-packages compile comes first.
presets_with_tests() { # [arm64-host]
	local table
	table=$(cmake -P tests/presets.cmake) || return 1
	if [ "${1:-}" = arm64-host ]; then
		printf '%s\n' "$table" | awk '$NF == "arm64-host" { print $1 }'
	else
		printf '%s\n' "$table" | awk '{ print $1 }'
	fi
}

# The package groups of tests/need-packages that the PRESETs' tests need
# (tests/presets.cmake leaves the device's out for a preset named in
# OSTRELIN_WITHOUT_DEVICE); fails for a preset without tests, naming those
# that have them.
preset_groups() { # preset...
	local table preset line groups=
	table=$(cmake -P tests/presets.cmake) || return 1
	for preset in "$@"; do
		line=$(printf '%s\n' "$table" | awk -v p="$preset" '$1 == p')
		if [ -z "$line" ]; then
			echo "no tests in preset $preset; the presets with tests are:" \
				"$(printf '%s\n' "$table" | awk '{ print $1 }' | paste -sd' ' -)" >&2
			return 2
		fi
		groups="$groups $(printf '%s\n' "$line" | sed 's/^[^ ]*//; s/ arm64-host$//')"
	done
	printf '%s\n' "$groups" | tr ' ' '\n' | sed '/^$/d' | sort -u | paste -sd' ' -
}

# Downloads Debian packages into DIR, quietly unless it fails.  apt's
# sandbox user must be able to write where it downloads, so the packages
# land in a folder of their own first.  Returns 1 after showing apt's
# output, for the caller to skip or fail.
apt_fetch() { # dir package...
	local dest="$1"
	shift
	mkdir -p "$dest/.partial"
	if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
		chown _apt "$dest/.partial"
	fi
	(cd "$dest/.partial" && logged "$PWD/../fetch.log" apt-get download -q "$@") || return 1
	mv "$dest"/.partial/*.deb "$dest"/
	rmdir "$dest/.partial"
}

# Prints the kernel package that Debian's arm64 kernel metapackage META
# names (linux-image-arm64:arm64, or another flavour's).  Returns 1 with the
# reason on stderr.
kernel_package() { # meta
	local deps kernel
	# apt-cache says when it knows no such package.
	if ! deps=$(apt-cache depends "$1" 2>&1); then
		printf '%s\n' "$deps" >&2
		echo "apt knows no $1 (dpkg --add-architecture arm64; apt-get update)" >&2
		return 1
	fi
	kernel=$(printf '%s\n' "$deps" | awk '/Depends: linux-image-/ && !k { print $2; k = 1 }')
	[ -n "$kernel" ] || { echo "$1 names no kernel" >&2; return 1; }
	printf '%s\n' "$kernel"
}

# Fetches Debian's current arm64 kernel and any other PACKAGEs into
# DIR/debs and unpacks them all into DIR/unpacked; the kernel's Image is
# DIR/unpacked/boot/vmlinuz-*-arm64.  Returns 1 with the reason on stderr.
fetch_arm64_kernel() { # dir package...
	local dir="$1" kernel deb
	shift
	kernel=$(kernel_package linux-image-arm64:arm64) || return 1
	rm -rf "$dir/debs" "$dir/unpacked"
	apt_fetch "$dir/debs" "$kernel" "$@" || return 1
	mkdir -p "$dir/unpacked"
	for deb in "$dir"/debs/*.deb; do
		dpkg-deb -x "$deb" "$dir/unpacked" || return 1
	done
}

# Copies the kernel's MODULEs and those they need from the tree ROOT (its
# lib/modules/KVER, with modules.dep) into DEST, with DEST/order, the
# order that insmod must load them in, one a line.
copy_modules() { # root kver dest module...
	local root="$1" kver="$2" dest="$3" deps ko
	shift 3
	mkdir -p "$dest" && : >"$dest/order" || return 1
	# Read whole first: a pipe's end would hide modprobe's failure.
	deps=$(modprobe -d "$root" -S "$kver" -a --show-depends "$@") || return 1
	while read -r _ ko _; do
		cp "$ko" "$dest/" && basename "$ko" >>"$dest/order" || return 1
	done <<EOF
$deps
EOF
}

# Copies the source tree as a fresh clone would hold it after a commit
# (tracked and new files, nothing that git ignores, nor a tracked file
# deleted in the work tree) into DIR.
copy_source() { # src dir
	rm -rf "$2" && mkdir -p "$2" || return 1
	# The pipe below copies nothing, and succeeds, from a folder that is
	# not the top of a git work tree.
	if [ "$(git -C "$1" rev-parse --show-toplevel)" != "$(cd "$1" && pwd -P)" ]; then
		echo "copy_source: $1 is not the top of a git work tree" >&2
		return 1
	fi
	# shellcheck disable=SC2016 # the inner shell expands them
	(cd "$1" && git ls-files -z --cached --others --exclude-standard |
		xargs -0 sh -c 'for f do [ ! -e "$f" ] || cp --parents -t "$0" "$f" || exit 1; done' "$2")
}

# Builds the Debian package with dpkg-buildpackage in TREE, a copy of the
# source tree (copy_source), for the Debian architecture ARCH (cross-built
# when it is not this host's), and prints the path of the .deb.  The
# outputs land in TREE's parent folder, with the build's log, build.log,
# which is shown if the build fails.
build_deb() { # tree arch
	local tree="$1" arch="$2" cross=
	[ "$arch" = "$(dpkg --print-architecture)" ] || cross=-a$arch
	# The flags are Debian's alone: a caller's, such as the static presets'
	# LDFLAGS=-static, which CTest passes on to their tests, would reach
	# CMake and change the package.
	# shellcheck disable=SC2086 # the settings are words, split on purpose
	(cd "$tree" && logged "$PWD/../build.log" env -u LDFLAGS -u CXXFLAGS -u CFLAGS -u CPPFLAGS \
		dpkg-buildpackage -b -us -uc $cross) || return 1
	(cd "$tree/.." && ls "$PWD"/ostrelin-info_*_"$arch".deb)
}

# Runs COMMAND in a private mount namespace with an empty tmpfs over
# /sys/firmware, where it may lay out a device tree of its own; anyone but
# root first becomes root of a new user namespace.
with_fake_firmware() { # command...
	local userns=
	[ "$(id -u)" -eq 0 ] || userns="--user --map-root-user"
	# shellcheck disable=SC2086 # userns is none or two words, split on purpose
	unshare $userns --mount --propagation private \
		sh -c 'mount -t tmpfs tmpfs /sys/firmware && exec "$@"' sh "$@"
}

# Runs COMMAND as root of private mount, network and PID namespaces, with
# the loopback up: a server that it starts is reachable from it alone, and
# ends when it ends, however it ends.
isolated() { # command...
	local userns=
	[ "$(id -u)" -eq 0 ] || userns="--user --map-root-user"
	# shellcheck disable=SC2086 # userns is none or two words, split on purpose
	until_done KILL unshare $userns --mount --propagation private --net --pid --fork --kill-child \
		--mount-proc sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

# The folder with Buildroot's release that the suite builds with, which is
# no Debian package: ../shared/buildroot beside the source tree SRC, or
# beside the tree that SRC was cloned from, where SRC is a clone of a tree
# on this machine (as CI's is).  Prints nothing where there is none.
buildroot_release_dir() { # src
	local origin
	if [ -d "$1/../shared/buildroot" ]; then
		(cd "$1/../shared/buildroot" && pwd)
		return
	fi
	origin=$(git -C "$1" remote get-url origin 2>/dev/null) || return 0
	case $origin in /*) ;; *) return 0 ;; esac
	[ ! -d "$origin/../shared/buildroot" ] || (cd "$origin/../shared/buildroot" && pwd)
}
