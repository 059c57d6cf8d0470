# The RAUC board's boot ROM, as U-Boot's distro boot finds it as boot.scr
# on the flash's boot partition (prepare makes it with mkimage).  A ROM
# of the kind that RAUC's boot-mbr-switch slot serves boots the
# bootloader that the first partition's entry points at, in one half or
# the other of the bootloader's region (1 MiB, 32 MiB long); a wrongly
# fused one boots the region's first half whatever the entry says.
# rom_boot_from, set when prepare makes the board, is that fuse:
# "partition" or "offset".  The copy is bootloader_copy's (prepare-update.sh):
# the version it writes into the tree, as environment text.
setenv rom_boot_from @ROM_BOOT_FROM@

if test "${rom_boot_from}" = partition; then
	part start virtio 0 1 copy_start
	echo "rom: the first partition starts at sector 0x${copy_start}"
else
	setenv copy_start 800
	echo "rom: fused to boot the first half of the region, at sector 0x${copy_start}"
fi
virtio read ${kernel_addr_r} ${copy_start} 1
setenv ostrelin_version
env import -t ${kernel_addr_r} 200 ostrelin_version
if env exists ostrelin_version; then
	echo "rom: the bootloader there starts, version ${ostrelin_version}"
else
	echo "rom: no bootloader starts there, resetting"
	reset
fi

load virtio 0:2 ${kernel_addr_r} Image
load virtio 0:2 ${ramdisk_addr_r} initrd.cpio
setenv initrd_size ${filesize}
fdt addr ${fdt_addr}
fdt resize
fdt mknode / firmware
fdt mknode /firmware ostrelin
fdt set /firmware/ostrelin version "${ostrelin_version}"
setenv bootargs "@BOOT_ARGS@"
booti ${kernel_addr_r} ${ramdisk_addr_r}:${initrd_size} ${fdt_addr}
