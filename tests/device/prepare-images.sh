# shellcheck shell=bash
# prepare images: sourced by ./prepare, whose header says what it makes.
# shellcheck disable=SC2154 # ./prepare sets src and the machine's settings

# A property's bytes (a printf format) as a device-tree source line.
dts_prop() { # name format
	if [ -z "$2" ]; then
		printf '\t%s;\n' "$1"
	else
		# shellcheck disable=SC2059 # FORMAT is printf's own, escapes and all
		printf '\t%s = [%s];\n' "$1" "$(printf "$2" | od -An -v -tx1 | tr -s ' \n' ' ')"
	fi
}

digits() { local s; s=$(seq -s '' 0 3000); printf '%s' "${s:0:$1}"; }

# A base tree with a node of the given properties (printf formats; "-"
# leaves the property out, "none" as the version leaves the node out),
# compiled to a blob.
tree() { # base-dts out version log
	{
		cat "$1"
		if [ "$3" != none ]; then
			printf '/ {\nfirmware {\nostrelin {\n'
			[ "$3" = - ] || dts_prop version "$3"
			[ "$4" = - ] || dts_prop log "$4"
			printf '};\n};\n};\n'
		fi
	} >"$2.dts"
	dtc -q -I dts -O dtb -o "$2" "$2.dts"
}


images() {
	local dir=$1 arch=$2 tool=$3 export=$4 probe=${5:-} c
	for c in qemu-system-aarch64 dtc cpio dpkg-deb apt-get apt-cache od mkimage sfdisk mkfs.ext4; do
		command -v "$c" >/dev/null || skip "$c is not installed"
	done
	mkdir -p "$dir"
	local u=$dir/unpacked
	if [ ! -s "$dir/Image" ] || [ ! -s "$dir/Image-16k" ] || [ ! -x "$dir/busybox" ] ||
		[ ! -s "$dir/QEMU_EFI.fd" ] || [ ! -x "$u/usr/bin/grub-mkimage" ] ||
		[ ! -x "$u/usr/bin/promtool" ]; then
		# Beside the kernel with 4 KiB pages, Debian's with 16 KiB pages.
		# GRUB's image is made with this host's grub-mkimage; the export's
		# text is checked with this host's promtool.
		local kernel_16k
		kernel_16k=$(kernel_package linux-image-6.12-arm64-16k:arm64) ||
			skip "cannot find Debian's arm64 kernel with 16 KiB pages"
		fetch_arm64_kernel "$dir" "$kernel_16k" "busybox-static:$arch" qemu-efi-aarch64 \
			grub-common grub-efi-arm64-bin:arm64 prometheus ||
			skip "cannot fetch Debian's arm64 kernels and firmware"
		cp "$u"/boot/vmlinuz-*-arm64 "$dir/Image"
		cp "$u"/boot/vmlinuz-*-arm64-16k "$dir/Image-16k"
		cp "$u/bin/busybox" "$dir/busybox"
		cp "$u/usr/share/qemu-efi-aarch64/QEMU_EFI.fd" "$dir/QEMU_EFI.fd"
	fi
	# A 32-bit userland's busybox is laid out for 4 KiB pages, so on the
	# kernel with 16 KiB pages the armhf tool runs from arm64's busybox.
	if [ "$arch" != arm64 ] && [ ! -x "$dir/busybox-arm64" ]; then
		rm -rf "$dir/debs-arm64" "$dir/unpacked-arm64"
		apt_fetch "$dir/debs-arm64" busybox-static:arm64 || skip "cannot fetch arm64's busybox"
		dpkg-deb -x "$dir"/debs-arm64/busybox-static_*.deb "$dir/unpacked-arm64" ||
			fail "cannot unpack arm64's busybox"
		cp "$dir/unpacked-arm64/bin/busybox" "$dir/busybox-arm64"
	fi

	local root=$dir/rootfs
	rm -rf "$root" && mkdir -p "$root/bin"
	cp "$dir/busybox" "$root/bin/busybox"
	cp "$tool" "$root/bin/ostrelin-info"
	cp "$export" "$root/bin/ostrelin-info-export"
	cp "$src/tests/device/device-check" "$root/bin/"
	rm -f "$dir/strerror-probe"
	if [ -n "$probe" ]; then
		cp "$probe" "$dir/strerror-probe"
		cp "$probe" "$root/bin/strerror-probe"
	fi
	write_init "$root/init"
	make_initrd "$root" "$dir/initrd.cpio"
	if [ "$arch" != arm64 ]; then
		rm -rf "$dir/rootfs-16k" && cp -a "$root" "$dir/rootfs-16k"
		cp "$dir/busybox-arm64" "$dir/rootfs-16k/bin/busybox"
		make_initrd "$dir/rootfs-16k" "$dir/initrd-16k.cpio"
	fi

	# QEMU leaves devices out of the tree when firmware is loaded, so the
	# tree that GRUB hands over is dumped with the firmware that boots it.
	logged "$dir/dumpdtb.log" qemu-system-aarch64 "${machine[@]}" \
		-machine dumpdtb="$dir/virt.dtb" -nographic
	dtc -q -I dtb -O dts -o "$dir/virt.dts" "$dir/virt.dtb"
	logged "$dir/dumpdtb.log" qemu-system-aarch64 "${machine[@]}" -bios "$dir/QEMU_EFI.fd" \
		-machine dumpdtb="$dir/virt-efi.dtb" -nographic
	dtc -q -I dtb -O dts -o "$dir/virt-efi.dts" "$dir/virt-efi.dtb"

	# The trees that the kernel is handed straight away, one a case.
	local typical_version='2024.01-ostrelin-7\000'
	local typical_log='\n\nU-Boot 2024.01 (Dec 22 2026)\nDRAM:  512 MiB\nStarting kernel ...\n\000'
	tree "$dir/virt.dts" "$dir/tree-typical.dtb" "$typical_version" "$typical_log"
	tree "$dir/virt.dts" "$dir/tree-long.dtb" "$(digits 200)\\000" "\\n$(digits 6000)\\000"
	tree "$dir/virt.dts" "$dir/tree-string_lists.dtb" '2024.01\000rc1\000' 'first line\n\000second\000'
	tree "$dir/virt.dts" "$dir/tree-empty.dtb" '' ''
	tree "$dir/virt.dts" "$dir/tree-no_node.dtb" none -
	# The stand-in board's firmware hands over a tree with the node, as a
	# board's own bootloader does; firmware sees QEMU's EDK2 tree.
	tree "$dir/virt-efi.dts" "$dir/tree-standin.dtb" "$typical_version" "$typical_log"

	# A disk for EDK2 with a GRUB that loads the kernel, the initramfs and
	# a tree with the node from it; Secure Boot is off, so devicetree works.
	local disk=$dir/grub-disk
	rm -rf "$disk" && mkdir -p "$disk/EFI/BOOT"
	cat >"$dir/grub-early.cfg" <<EOF
search --no-floppy --file --set=root /node.dtb
linux /Image $boot_args
initrd /initrd.cpio
devicetree /node.dtb
boot
EOF
	"$u/usr/bin/grub-mkimage" -d "$u/usr/lib/grub/arm64-efi" -O arm64-efi \
		-o "$disk/EFI/BOOT/BOOTAA64.EFI" -p /EFI/BOOT -c "$dir/grub-early.cfg" \
		fat part_msdos part_gpt search search_fs_file fdt linux normal ||
		fail "grub-mkimage failed"
	cp "$dir/Image" "$dir/initrd.cpio" "$disk/"
	tree "$dir/virt-efi.dts" "$disk/node.dtb" "$typical_version" "$typical_log"
	rm "$disk/node.dtb.dts"

	# U-Boot's disks, one with the script that starts the kernel with
	# booti, one with bootefi.
	local how start
	for how in booti bootefi; do
		# shellcheck disable=SC2016 # U-Boot's variables, for its script
		case $how in
		booti) start='booti ${kernel_addr_r} ${ramdisk_addr_r}:${initrd_size} ${fdt_addr}' ;;
		bootefi) start='bootefi ${kernel_addr_r}:${kernel_size} ${fdt_addr}' ;;
		esac
		sed -e "s|@BOOT_ARGS@|$boot_args|" -e "s|@BOOT@|$start|" "$src/tests/device/handoff.cmd" \
			>"$dir/handoff-$how.cmd"
		boot_disk "$dir/handoff-$how.cmd" "$dir/uboot-$how.img" 48M "$dir/Image" "$dir/initrd.cpio"
	done

	cat >"$dir/images.env" <<EOF
LG_IMAGES='$(cd "$dir" && pwd)'
LG_MACHINE=$board
LG_CPU=$cpu
LG_CPU_16K=$cpu_16k
LG_MEMORY=$memory
LG_QEMU_ARGS='$qemu_args'
LG_BOOT_ARGS='$boot_args'
LG_TREE=tree-typical.dtb
LG_INITRD=initrd.cpio
LG_TOOL=/bin/ostrelin-info
OSTRELIN_PROMTOOL='$(cd "$u" && pwd)/usr/bin/promtool'
EOF
	echo "prepared $dir: $(cd "$dir/debs" && echo linux-image-*.deb) on $accel"
}
