# shellcheck shell=bash
# prepare mender: sourced by ./prepare, whose header says what it makes.
# shellcheck disable=SC2154 # ./prepare sets src and the machine's settings

# Runs doc/updates.md's block NAME (shell commands) in the folder DIR, with
# the unpacked mender-artifact first on the path and the settings given as
# NAME=VALUE words.
run_block() { # name dir setting...
	local name=$1 work=$2
	shift 2
	readme_block "$name" "$work/$name.sh"
	(cd "$work" && env PATH="$m/host/usr/bin:$PATH" "$@" sh -eu "$name.sh") >"$work/$name.log" 2>&1 ||
		fail "doc/updates.md's $name failed in $work: $(cat "$work/$name.log")"
}

# An artifact as doc/updates.md's command makes it, of a copy with the
# bootloader VERSION, signed with the suite's key, into OUT.
artifact() { # version out [broken]
	local work
	work=$(mktemp -d "$m/artifact.XXXXXX")
	bootloader_copy "$1" "$work/bootloader.img"
	# A copy that does not start, as the broken bundle's.
	if [ "${3:-}" = broken ]; then
		printf 'corrupt' | dd of="$work/bootloader.img" conv=notrunc status=none
	fi
	cp "$m/artifact-signing-key.pem" "$work/"
	run_block mender-artifact "$work" version="$1"
	mv "$work"/*.mender "$2"
	rm -rf "$work"
}

mender_device() { # dir src module inventory
	# shellcheck disable=SC2034 # readme_block reads src
	local dir=$1 src=$2 module=$3 inventory=$4 d
	local u=$dir/update
	[ -s "$u/flash.img" ] || skip "$u/flash.img is missing: the update step was skipped or failed"
	# The device's folder, which run_block and artifact write in.
	m=$dir/mender
	rm -rf "$m" && mkdir -p "$m"
	# Debian's arm64 Mender client with the libraries that it needs, and
	# the host's mender-artifact, unpacked.
	local roots="mender-client:arm64" packages
	packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
		--no-replaces --no-enhances --no-pre-depends $roots | grep -x '\(lib.*\|zlib1g\):arm64') ||
		skip "apt knows no $roots"
	# shellcheck disable=SC2086 # a list of packages, split on purpose
	apt_fetch "$m/debs" $roots $packages || skip "cannot fetch Debian's arm64 Mender client"
	apt_fetch "$m/host-debs" mender-artifact || skip "cannot fetch Debian's mender-artifact"
	for d in "$m"/debs/*.deb; do
		dpkg-deb -x "$d" "$m/unpacked" || fail "cannot unpack $d"
	done
	dpkg-deb -x "$m"/host-debs/mender-artifact_*.deb "$m/host" || fail "cannot unpack mender-artifact"
	# The updated device's root, with Mender instead of SWUpdate's bundles.
	local root=$m/rootfs
	cp -a "$u/rootfs" "$root"
	rm -rf "$root/bundles"
	cp "$m/unpacked/usr/bin/mender" "$root/usr/bin/"
	copy_libraries "$m/unpacked" "$root" usr/bin/mender
	mkdir -p "$root/usr/share/mender/modules/v3" "$root/usr/share/mender/inventory" \
		"$root/etc/mender" "$root/artifacts" "$root/var/lib"
	cp "$module" "$root/usr/share/mender/modules/v3/"
	cp "$inventory" "$root/usr/share/mender/inventory/"
	# Mender's state lives on the data disk, as Debian's package links it.
	ln -s /data/mender "$root/var/lib/mender"
	readme_block mender.conf "$root/etc/mender/mender.conf"
	readme_block ostrelin-bootloader.conf "$root/etc/mender/ostrelin-bootloader.conf"
	sed -i 's|/dev/mmcblk0p|/dev/vda|' "$root/etc/mender/ostrelin-bootloader.conf"
	echo artifact_name=flashed >"$root/etc/mender/artifact_info"
	run_block mender-key "$m"
	cp "$m/artifact-verify-key.pem" "$root/etc/mender/"
	artifact 2025.04-ostrelin-2 "$root/artifacts/update.mender"
	artifact 2025.10-ostrelin-3 "$root/artifacts/broken.mender" broken
	busybox_init "$root/init" <<'INIT'
for m in $(cat /modules/order); do insmod /modules/$m; done
i=0
while [ ! -b /dev/vdb ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
# The data disk holds Mender's state and the folder of the update's record.
mkdir -p /tmp /data
record=$(cat /etc/record-folder)
mkdir -p "$record"
if mount -t ext4 /dev/vdb /data; then
	mount -o bind /data/record "$record" || echo "init: no record folder on the data disk"
else
	echo "init: no data disk"
fi
export PATH=/usr/bin:/bin
export PS1='root@device:~# '
exec setsid cttyhack sh
INIT
	make_initrd "$root" "$m/initrd.cpio"
	# The updated device's flash, its boot partition made afresh with this
	# initramfs.
	boot_partition "$u/boot.cmd" "$m/boot.img" 120M "$dir/Image" "$m/initrd.cpio"
	rm "$m/initrd.cpio"
	local start
	start=$(sfdisk -d "$u/flash.img" | sed -n 's/^.*3 : start= *\([0-9]*\),.*/\1/p')
	[ -n "$start" ] || fail "$u/flash.img has no third partition"
	cp "$u/flash.img" "$m/flash.img"
	dd if="$m/boot.img" of="$m/flash.img" bs=512 seek="$start" conv=notrunc,sparse status=none
	rm "$m/boot.img"
	mkdir -p "$m/data/mender" "$m/data/record"
	readme_block device_type "$m/data/mender/device_type"
	rm -f "$m/data.img"
	mkfs.ext4 -q -L data -d "$m/data" "$m/data.img" 8M >/dev/null || fail "mkfs.ext4 failed"
	echo "prepared the device with Mender: $(basename "$(ls "$m"/debs/mender-client_*.deb)"), $(basename "$(ls "$m"/host-debs/mender-artifact_*.deb)")"
}
