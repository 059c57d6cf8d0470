# shellcheck shell=bash
# prepare package: sourced by ./prepare, whose header says what it makes.
# shellcheck disable=SC2154 # ./prepare sets src and the machine's settings

# The package for ARCH, unpacked with the C library it depends on into the
# device's root, instead of the static tool.  The packaging tests run the
# package's own checks, so this build leaves them out.
package() {
	local dir=$1 src=$2 arch=$3
	[ -s "$dir/initrd.cpio" ] || skip "$dir/initrd.cpio is missing: the images step was skipped or failed"
	local build=$dir/package-build deb d
	rm -rf "$build"
	copy_source "$src" "$build/src"
	deb=$(DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck build_deb "$build/src" "$arch") ||
		fail "building the $arch package failed"
	# What the package depends on: the C library, and on armhf the GCC
	# runtime, whose unwinder ARM's exception tables name.
	local depends
	depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk -v a="$arch" 'NF { print $1 ":" a }')
	[ -n "$depends" ] || fail "$(basename "$deb") depends on nothing: its executable is not the dynamic one"
	rm -rf "$dir/libc"
	# shellcheck disable=SC2086 # a list of packages, split on purpose
	apt_fetch "$dir/libc" $depends || skip "cannot fetch" $depends
	local root=$dir/rootfs-package
	rm -rf "$root" && mkdir -p "$root/bin"
	cp "$dir/busybox" "$src/tests/device/device-check" "$root/bin/"
	[ ! -e "$dir/strerror-probe" ] || cp "$dir/strerror-probe" "$root/bin/"
	for d in "$dir"/libc/*.deb; do
		dpkg-deb -x "$d" "$root"
	done
	dpkg-deb -x "$deb" "$root"
	dpkg-deb -x "$(dirname "$deb")/ostrelin-info-prometheus_$(dpkg-deb -f "$deb" Version)_$arch.deb" "$root"
	write_init "$root/init"
	make_initrd "$root" "$dir/initrd-package.cpio"
	echo "prepared the package root: $(basename "$deb"), $(cd "$dir/libc" && echo ./*.deb)"
}
