# shellcheck shell=bash
# prepare rauc: sourced by ./prepare, whose header says what it makes.
# shellcheck disable=SC2154 # ./prepare sets src and the machine's settings

# A signed bundle as an integrator makes it from doc/updates.md's
# manifest, with the bootloader VERSION (a copy as bootloader_copy makes
# it) and the HOOK, signed by KEYS' signer.
rauc_bundle() { # dir keys hook version out
	local work=$1/bundle
	rm -rf "$work" && mkdir -p "$work"
	bootloader_copy "$4" "$work/bootloader.img"
	printf '=%s\n' "$4" | sed 's/ /\\x20/g' >"$work/bootloader-installed"
	cp "$3" "$work/ostrelin-info-rauc-hook"
	readme_block 'rauc manifest.raucm' "$work/manifest.raucm"
	grep -qx 'hooks=install' "$work/manifest.raucm" || fail "doc/updates.md's manifest runs no install hook"
	rm -f "$5"
	logged "$1/bundle.log" rauc bundle --cert="$2/signer.pem" --key="$2/signer.key" "$work" "$5" ||
		fail "rauc bundle failed"
	rm -rf "$work"
}

# The board's flash, as OUT: the bootloader region of two halves from
# 1 MiB, as doc/updates.md's system.conf gives it, whose first partition
# (type 0xa2) is the first half, holding the copy of VERSION; and the boot
# partition after it, which U-Boot's distro boot scans, marked bootable,
# with the boot ROM's stand-in (boot-rom.cmd) set to boot FROM
# ("partition", what the partition entry points at, or "offset", the
# region's first half whatever the entry says), the kernel and the
# initramfs.
rauc_flash() { # dir from version initrd out
	local dir=$1
	sed -e "s|@BOOT_ARGS@|$boot_args rauc.external|" -e "s|@ROM_BOOT_FROM@|$2|" \
		"$src/tests/device/boot-rom.cmd" >"$dir/boot-rom.cmd"
	grep -q "^setenv rom_boot_from $2\$" "$dir/boot-rom.cmd" || fail "boot-rom.cmd sets no rom_boot_from"
	boot_partition "$dir/boot-rom.cmd" "$dir/boot.img" 120M "$dir/../Image" "$4"
	rm -f "$5"
	truncate -s 160M "$5"
	printf 'label: dos\nstart=2048, size=32768, type=a2\nstart=69632, type=83, bootable\n' |
		sfdisk -q "$5" || fail "sfdisk failed"
	bootloader_copy "$3" "$dir/copy.img"
	dd if="$dir/copy.img" of="$5" bs=512 seek=2048 conv=notrunc status=none
	dd if="$dir/boot.img" of="$5" bs=512 seek=69632 conv=notrunc,sparse status=none
	rm "$dir/boot.img" "$dir/copy.img"
}

rauc_device() {
	local dir=$1 src=$2 record=$3 hook=$4 c
	[ -s "$dir/initrd.cpio" ] || skip "$dir/initrd.cpio is missing: the images step was skipped or failed"
	for c in sfdisk mkfs.ext4 mkimage openssl readelf depmod modprobe truncate rauc mksquashfs; do
		command -v "$c" >/dev/null || skip "$c is not installed (tests/need-packages update)"
	done
	[ -s "$hook" ] || fail "no hook $hook: the build makes it"
	local r=$dir/rauc
	rm -rf "$r" && mkdir -p "$r"
	# Debian's arm64 RAUC, its service's D-Bus policy, and the system bus
	# that it talks on, with the libraries that they need.
	local packages roots="rauc:arm64 dbus-daemon:arm64"
	# shellcheck disable=SC2086 # a list of packages, split on purpose
	packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
		--no-replaces --no-enhances --no-pre-depends $roots | grep -x '\(lib.*\|zlib1g\):arm64') ||
		skip "apt knows no $roots"
	# shellcheck disable=SC2086 # a list of packages, split on purpose
	apt_fetch "$r/debs" $roots rauc-service dbus-system-bus-common $packages ||
		skip "cannot fetch Debian's arm64 RAUC and D-Bus"
	local d
	for d in "$r"/debs/*.deb; do
		dpkg-deb -x "$d" "$r/unpacked" || fail "cannot unpack $d"
	done
	local root=$r/rootfs
	cp -a "$dir/rootfs" "$root"
	mkdir -p "$root/usr/bin" "$root/etc/rauc" "$root/usr/share/dbus-1/system.d" "$root/run" "$root/var/log"
	# GLib looks for the system bus in /var/run/dbus, as Debian links it.
	ln -s ../run "$root/var/run"
	cp "$r/unpacked/usr/bin/rauc" "$r/unpacked/usr/bin/dbus-daemon" "$root/usr/bin/"
	copy_libraries "$r/unpacked" "$root" usr/bin/rauc
	copy_libraries "$r/unpacked" "$root" usr/bin/dbus-daemon
	cp "$r/unpacked/usr/share/dbus-1/system.conf" "$root/usr/share/dbus-1/"
	cp "$r/unpacked/usr/share/dbus-1/system.d/de.pengutronix.rauc.conf" "$root/usr/share/dbus-1/system.d/"
	# The system bus runs as messagebus, as Debian's package makes it.
	printf 'root:x:0:0:root:/root:/bin/sh\nmessagebus:x:100:101::/nonexistent:/bin/false\n' >"$root/etc/passwd"
	printf 'root:x:0:\nmessagebus:x:101:\n' >"$root/etc/group"
	# doc/updates.md's system.conf, on this board's flash, the first virtio
	# disk; its data directory is on the data disk.
	readme_block 'rauc system.conf' "$root/etc/rauc/system.conf"
	sed -i 's|^device=/dev/mmcblk0$|device=/dev/vda|' "$root/etc/rauc/system.conf"
	grep -qx 'device=/dev/vda' "$root/etc/rauc/system.conf" || fail "doc/updates.md's system.conf names no /dev/mmcblk0"
	grep -qx 'data-directory=/data/rauc' "$root/etc/rauc/system.conf" ||
		fail "doc/updates.md's system.conf keeps no data directory in /data"
	printf '%s\n' "$(dirname "$record")" >"$root/etc/record-folder"
	# The suite's CA, which the keyring holds, and its signer of bundles.
	local keys=$r/keys
	mkdir -p "$keys"
	printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n' >"$keys/signer.ext"
	logged "$keys/openssl.log" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/ca.key" \
		-out "$root/etc/rauc/keyring.pem" -subj /CN=ostrelin-info-test-ca -days 3650 \
		-addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign ||
		fail "cannot make the test CA"
	logged "$keys/openssl.log" openssl req -newkey rsa:2048 -nodes -keyout "$keys/signer.key" \
		-out "$keys/signer.csr" -subj /CN=ostrelin-info-test-signer || fail "cannot make the signer's key"
	logged "$keys/openssl.log" openssl x509 -req -in "$keys/signer.csr" -CA "$root/etc/rauc/keyring.pem" \
		-CAkey "$keys/ca.key" -CAcreateserial -out "$keys/signer.pem" -days 3650 -extfile "$keys/signer.ext" ||
		fail "cannot certify the signer"
	mkdir -p "$root/bundles"
	rauc_bundle "$r" "$keys" "$hook" 2025.04-ostrelin-2 "$root/bundles/update.raucb"
	# The kernel's drivers for the disks, their file system, and the loop
	# device and squashfs that RAUC mounts a bundle with.
	local kver
	kver=$(basename "$(echo "$dir"/unpacked/lib/modules/*-arm64)")
	depmod -b "$dir/unpacked" "$kver"
	copy_modules "$dir/unpacked" "$kver" "$root/modules" virtio_pci virtio_blk ext4 loop squashfs ||
		fail "cannot copy the kernel's modules"
	busybox_init "$root/init" <<'INIT'
for m in $(cat /modules/order); do insmod /modules/$m; done
i=0
while [ ! -b /dev/vdb ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
# The data disk holds RAUC's slot status and the folder of the update's
# record.
record=$(cat /etc/record-folder)
mkdir -p /tmp /data "$record" /run/dbus
if mount -t ext4 /dev/vdb /data; then
	mkdir -p /data/rauc /data/ostrelin-info
	mount --bind /data/ostrelin-info "$record"
else
	echo "init: no data disk"
fi
export PATH=/usr/bin:/bin
dbus-daemon --system || echo "init: no system bus"
rauc service >/var/log/rauc.log 2>&1 &
export PS1='root@device:~# '
exec setsid cttyhack sh
INIT
	make_initrd "$root" "$r/initrd.cpio"
	# The board, and one fused to boot the region's first half, which
	# ignores the switch.  Each check boots copies of them.
	rauc_flash "$r" partition "2025.04 ostrelin-1" "$r/initrd.cpio" "$r/flash.img"
	rauc_flash "$r" offset "2025.04 ostrelin-1" "$r/initrd.cpio" "$r/flash-fused.img"
	rm "$r/initrd.cpio"
	rm -f "$r/data.img"
	mkfs.ext4 -q -L data "$r/data.img" 8M >/dev/null || fail "mkfs.ext4 failed"
	echo "prepared the RAUC device: $(basename "$(ls "$r"/debs/rauc_*.deb)"), $(wc -l <"$root/modules/order") modules"
}
