# The updated board's own boot, which U-Boot's distro boot finds as
# boot.scr on the flash's boot partition (prepare makes it with mkimage).
# The bootloader's versioned part has two copies, a and b, on the flash's
# first and second partitions; bootloader_copy in U-Boot's environment
# selects one.  An update leaves upgrade_available=1 and bootcount=0;
# each boot of it is counted, and past bootlimit altbootcmd selects the
# other copy again and ends the trial, bootcount kept, which says that
# it rolled back.  The device confirms a good boot itself
# (upgrade_available=0, bootcount=0).
#
# The environment is kept at 1 MiB into the flash, 16 KiB of it, with
# its CRC, as boards that keep it on their eMMC do, where fw_env.config
# finds it.  This U-Boot build's own saveenv writes QEMU's second flash
# bank instead, which QEMU 7.2 cannot write and Debian's arm64 kernel
# cannot see, so "env export -c" and "virtio write" save the same bytes
# here.

virtio read ${kernel_addr_r} 800 20
if env import -c ${kernel_addr_r} 4000; then
	echo "board: bootloader_copy=${bootloader_copy} upgrade_available=${upgrade_available} bootcount=${bootcount}"
else
	echo "board: no saved environment, its first boot"
	setenv bootlimit 3
	setenv bootloader_copy a
	setenv upgrade_available 0
	setenv bootcount 0
	setenv env_changed 1
fi
setenv altbootcmd 'if test "${bootloader_copy}" = a; then setenv bootloader_copy b; else setenv bootloader_copy a; fi; setenv upgrade_available 0'
if test "${upgrade_available}" = 1; then
	setexpr bootcount ${bootcount} + 1
	setenv env_changed 1
	if test ${bootcount} -gt ${bootlimit}; then
		echo "board: copy ${bootloader_copy} did not come up in ${bootlimit} boots, rolling back"
		run altbootcmd
	else
		echo "board: update on trial, boot ${bootcount} of ${bootlimit}"
	fi
fi
if test "${env_changed}" = 1; then
	setenv env_changed
	env export -c -s 4000 ${kernel_addr_r}
	virtio write ${kernel_addr_r} 800 20
fi

# The copy's version, which it writes into the tree that the kernel gets.
if test "${bootloader_copy}" = b; then setenv copy_part 2; else setenv copy_part 1; fi
part start virtio 0 ${copy_part} copy_start
virtio read ${kernel_addr_r} ${copy_start} 1
setenv ostrelin_version
env import -t ${kernel_addr_r} 200 ostrelin_version
if env exists ostrelin_version; then
	echo "board: copy ${bootloader_copy} starts, version ${ostrelin_version}"
else
	echo "board: copy ${bootloader_copy} does not start, resetting"
	reset
fi

load virtio 0:3 ${kernel_addr_r} Image
load virtio 0:3 ${ramdisk_addr_r} initrd.cpio
setenv initrd_size ${filesize}
fdt addr ${fdt_addr}
fdt resize
fdt mknode / firmware
fdt mknode /firmware ostrelin
fdt set /firmware/ostrelin version "${ostrelin_version}"
setenv bootargs "@BOOT_ARGS@"
booti ${kernel_addr_r} ${ramdisk_addr_r}:${initrd_size} ${fdt_addr}
