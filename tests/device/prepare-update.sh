# shellcheck shell=bash
# prepare update: sourced by ./prepare, whose header says what it makes.
# shellcheck disable=SC2154 # ./prepare sets src and the machine's settings

# The sonames that the ELF file FILE needs, one a line.
needed() { # file
	readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# Copies into ROOT each library that PROGRAM (a path in UNPACKED) needs,
# and each that those need, from UNPACKED's library folders, and the
# dynamic loader, each at its own path.
copy_libraries() { # unpacked root program
	local unpacked=$1 root=$2 done='' lib path found
	local todo=("$3")
	while [ ${#todo[@]} -gt 0 ]; do
		path=${todo[0]}
		todo=("${todo[@]:1}")
		for lib in $(needed "$unpacked/$path"); do
			case " $done " in *" $lib "*) continue ;; esac
			done="$done $lib"
			found=
			for d in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu; do
				[ ! -e "$unpacked/$d/$lib" ] || { found=$d/$lib; break; }
			done
			[ -n "$found" ] || fail "no $lib among the unpacked packages"
			mkdir -p "$root/$(dirname "$found")"
			cp -L "$unpacked/$found" "$root/$found"
			todo+=("$found")
		done
	done
	mkdir -p "$root/lib"
	cp -L "$unpacked/lib/ld-linux-aarch64.so.1" "$root/lib/"
}

# A copy of the bootloader, as the updated board's boot script (boot.cmd)
# reads it from the flash: the environment text that names the version it
# writes into the tree, padded to a block.
bootloader_copy() { # version out
	printf 'ostrelin_version=%s\n' "$1" >"$2"
	truncate -s 512 "$2"
}

# A bundle as a builder makes it from doc/updates.md's sw-description, with the
# bootloader VERSION for both copies (the flash's partitions), signed with
# KEY.  The version is written after an '=', its spaces as \x20, in the
# record as in sw-versions, and so in sw-description too, whose strings
# double a backslash.
bundle() { # dir version key cert out [broken]
	local dir=$1 version=$2 work held described
	held=$(printf '=%s' "$2" | sed 's/ /\\x20/g')
	described=$(printf '%s' "$held" | sed 's/\\/\\\\/g')
	work=$(mktemp -d "$dir/bundle.XXXXXX")
	bootloader_copy "$version" "$work/bootloader.img"
	# As large as the copy's partition: SWUpdate 2022.12's client takes
	# the installer's state for the end once it has written the bundle,
	# and a bundle that fits the buffers between them (a few hundred KiB)
	# can be written before the installer begins, whose idle state it then
	# reports as a success that installed nothing.
	truncate -s 1M "$work/bootloader.img"
	# A copy that does not start: its version is not where the board's
	# script reads it.
	if [ "${6:-}" = broken ]; then
		printf 'corrupt' | dd of="$work/bootloader.img" conv=notrunc status=none
	fi
	printf '%s\n' "$held" >"$work/bootloader-installed"
	readme_block select-b "$work/select-b"
	sed 's/=b$/=a/' "$work/select-b" >"$work/select-a"
	readme_block sw-description "$work/sw-description.in"
	sed -e "s|\"=2025\\.04-ostrelin-2\"|\"$(printf '%s' "$described" | sed 's/[\\&|]/\\&/g')\"|g" \
		-e "s|/dev/mmcblk0p1|/dev/vda1|" -e "s|/dev/mmcblk0p2|/dev/vda2|" \
		-e "s|/var/lib/ostrelin-info/bootloader-installed|$record|" \
		-e "s|<sha256sum of bootloader.img>|$(sha256sum <"$work/bootloader.img" | cut -d' ' -f1)|" \
		-e "s|<sha256sum of select-a>|$(sha256sum <"$work/select-a" | cut -d' ' -f1)|" \
		-e "s|<sha256sum of select-b>|$(sha256sum <"$work/select-b" | cut -d' ' -f1)|" \
		-e "s|<sha256sum of bootloader-installed>|$(sha256sum <"$work/bootloader-installed" | cut -d' ' -f1)|" \
		"$work/sw-description.in" >"$work/sw-description"
	grep -q /dev/vda2 "$work/sw-description" || fail "doc/updates.md gives no sw-description for two copies"
	openssl cms -sign -in "$work/sw-description" -out "$work/sw-description.sig" -signer "$4" \
		-inkey "$3" -outform DER -nosmimecap -binary || fail "cannot sign $5"
	(cd "$work" && printf '%s\n' sw-description sw-description.sig bootloader.img select-a select-b \
		bootloader-installed | cpio -o -H crc --quiet) >"$5"
	rm -rf "$work"
}

# The indented block after <!-- NAME --> in the README or its guides
# (doc/*.md), without its indent; a blank line within it is kept.
readme_block() { # name out
	awk -v start="<!-- $1 -->" 'found && /^    / { printf "%s", blank; blank = ""; print substr($0, 5); next }
		found && /^$/ { blank = blank "\n"; next }
		found { exit } $0 == start { found = 1 }' "$src/README.md" "$src"/doc/*.md >"$2"
	[ -s "$2" ] || fail "neither the README nor doc/*.md has a block $1"
}

update() {
	local dir=$1 src=$2 c
	# The bundles (bundle) write the record there too.
	local record=$3
	[ -s "$dir/initrd.cpio" ] || skip "$dir/initrd.cpio is missing: the images step was skipped or failed"
	for c in sfdisk mkfs.ext4 mkimage openssl readelf depmod modprobe truncate; do
		command -v "$c" >/dev/null || skip "$c is not installed (tests/need-packages update)"
	done
	local u=$dir/update
	rm -rf "$u" && mkdir -p "$u"
	# Debian's arm64 SWUpdate, with the libraries that it needs.
	local packages
	# SWUpdate loads libubootenv itself for its U-Boot interface; the
	# device confirms an update with libubootenv's fw_setenv.
	local roots="swupdate:arm64 libubootenv0.1:arm64 libubootenv-tool:arm64"
	# shellcheck disable=SC2086 # a list of packages, split on purpose
	packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
		--no-replaces --no-enhances --no-pre-depends $roots | grep -x '\(lib.*\|zlib1g\):arm64') ||
		skip "apt knows no $roots"
	# shellcheck disable=SC2086 # a list of packages, split on purpose
	apt_fetch "$u/debs" $roots $packages || skip "cannot fetch Debian's arm64 SWUpdate and libubootenv"
	local d
	for d in "$u"/debs/*.deb; do
		dpkg-deb -x "$d" "$u/unpacked" || fail "cannot unpack $d"
	done
	local root=$u/rootfs
	cp -a "$dir/rootfs" "$root"
	mkdir -p "$root/usr/bin" "$root/etc/swupdate" "$root/etc/init.d" "$root/bundles"
	printf '%s\n' "$(dirname "$record")" >"$root/etc/record-folder"
	cp "$u/unpacked/usr/bin/swupdate" "$u/unpacked/usr/bin/fw_printenv" "$root/usr/bin/"
	ln -s fw_printenv "$root/usr/bin/fw_setenv"
	local lib=usr/lib/aarch64-linux-gnu/libubootenv.so.0
	mkdir -p "$root/$(dirname "$lib")"
	cp -L "$u/unpacked/$lib" "$root/$lib"
	copy_libraries "$u/unpacked" "$root" usr/bin/swupdate
	copy_libraries "$u/unpacked" "$root" usr/bin/fw_printenv
	copy_libraries "$u/unpacked" "$root" "$lib"
	# Where U-Boot's environment is, as doc/updates.md says, on this board's
	# flash: the first virtio disk.
	readme_block fw_env.config "$root/etc/fw_env.config"
	sed -i 's|/dev/mmcblk0|/dev/vda|' "$root/etc/fw_env.config"
	# doc/updates.md's confirming step, which the check runs once the device
	# is up, as an integrator's own check of a good boot would.
	readme_block confirm "$u/confirm"
	{ printf '#!/bin/sh\n'; cat "$u/confirm"; } >"$root/usr/bin/confirm-update"
	chmod 755 "$root/usr/bin/confirm-update"
	# The kernel's drivers for the disks and their file system.
	local kver
	kver=$(basename "$(echo "$dir"/unpacked/lib/modules/*-arm64)")
	depmod -b "$dir/unpacked" "$kver"
	copy_modules "$dir/unpacked" "$kver" "$root/modules" virtio_pci virtio_blk ext4 ||
		fail "cannot copy the kernel's modules"
	# The device as it was flashed: sw-versions written when the image was
	# built, with a bootloader that is not the one that it boots.
	printf 'bootloader 2024.10-ostrelin-9\nkernel 6.1.0\n' >"$root/etc/sw-versions"
	cp "$root/etc/sw-versions" "$root/etc/sw-versions.flashed"
	# The board's name, as doc/updates.md's sw-description names it.
	echo "myboard 1.0" >"$root/etc/hwrevision"
	cp "$src/fleet/ostrelin-info-sw-versions.init" "$root/etc/init.d/S79ostrelin-info-sw-versions"
	openssl req -x509 -newkey rsa:2048 -nodes -keyout "$u/key.pem" -out "$root/etc/swupdate/public.pem" \
		-subj /CN=ostrelin-info-updates -days 3650 2>"$u/openssl.log" || fail "cannot make the signing key"
	# The version that boots first has a space, which sw-versions cannot
	# hold as it is.
	bundle "$u" "2025.04 ostrelin-1" "$u/key.pem" "$root/etc/swupdate/public.pem" "$root/bundles/booted.swu"
	bundle "$u" 2025.04-ostrelin-2 "$u/key.pem" "$root/etc/swupdate/public.pem" "$root/bundles/update.swu"
	bundle "$u" 2025.10-ostrelin-3 "$u/key.pem" "$root/etc/swupdate/public.pem" "$root/bundles/broken.swu" broken
	busybox_init "$root/init" <<'INIT'
for m in $(cat /modules/order); do insmod /modules/$m; done
i=0
while [ ! -b /dev/vdb ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
# The data disk holds the folder of the update's record.
record=$(cat /etc/record-folder)
mkdir -p /tmp "$record"
mount -t ext4 /dev/vdb "$record" || echo "init: no data disk"
export PATH=/usr/bin:/bin
# What the device's init runs before SWUpdate would start.
/etc/init.d/S79ostrelin-info-sw-versions start || echo "init: sw-versions failed"
export PS1='root@device:~# '
exec setsid cttyhack sh
INIT
	make_initrd "$root" "$u/initrd.cpio"
	# The flash: U-Boot's environment at 1 MiB, which the board's first
	# boot writes; the bootloader's copies a (with a version that has a
	# space) and b; and the boot partition, which U-Boot's distro boot
	# scans, marked bootable.  Each check boots copies of it.
	sed "s|@BOOT_ARGS@|$boot_args|" "$src/tests/device/boot.cmd" >"$u/boot.cmd"
	boot_partition "$u/boot.cmd" "$u/boot.img" 120M "$dir/Image" "$u/initrd.cpio"
	rm "$u/initrd.cpio"
	rm -f "$u/flash.img"
	truncate -s 128M "$u/flash.img"
	printf 'label: dos\nstart=4096, size=2048, type=da\nstart=6144, size=2048, type=da\nstart=8192, type=83, bootable\n' |
		sfdisk -q "$u/flash.img" || fail "sfdisk failed"
	bootloader_copy "2025.04 ostrelin-1" "$u/copy.img"
	dd if="$u/copy.img" of="$u/flash.img" bs=512 seek=4096 conv=notrunc status=none
	bootloader_copy 2024.10-ostrelin-9 "$u/copy.img"
	dd if="$u/copy.img" of="$u/flash.img" bs=512 seek=6144 conv=notrunc status=none
	dd if="$u/boot.img" of="$u/flash.img" bs=512 seek=8192 conv=notrunc,sparse status=none
	rm "$u/boot.img"
	rm -f "$u/data.img"
	mkfs.ext4 -q -L data "$u/data.img" 8M >/dev/null || fail "mkfs.ext4 failed"
	echo "prepared the updated device: $(basename "$(ls "$u"/debs/swupdate_*.deb)"), $(wc -l <"$root/modules/order") modules"
}
