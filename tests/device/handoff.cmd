# The boot script of the U-Boot targets, which U-Boot's distro boot finds
# as boot.scr on the disk's one partition (prepare makes it with mkimage,
# once for booti and once for bootefi): it loads the kernel and the
# initramfs from the disk, writes the bootloader's node into the tree that
# QEMU made (not into U-Boot's own, whose neighbours it would overwrite)
# and starts the kernel.

load virtio 0:1 ${kernel_addr_r} Image
setenv kernel_size ${filesize}
load virtio 0:1 ${ramdisk_addr_r} initrd.cpio
setenv initrd_size ${filesize}
fdt addr ${fdt_addr}
fdt resize
fdt mknode / firmware
fdt mknode /firmware ostrelin
fdt set /firmware/ostrelin version "2024.01-uboot-handoff"
# "\n\nU-Boot 2023.01 on qemu-arm64\nfdt: node written\n" and its NUL
fdt set /firmware/ostrelin log [0a 0a 55 2d 42 6f 6f 74 20 32 30 32 33 2e 30 31 20 6f 6e 20 71 65 6d 75 2d 61 72 6d 36 34 0a 66 64 74 3a 20 6e 6f 64 65 20 77 72 69 74 74 65 6e 0a 00]
setenv bootargs "@BOOT_ARGS@"
# bootefi takes no initramfs, so the kernel finds it in /chosen; booti
# writes the same there itself.
fdt chosen ${ramdisk_addr_r} ${initrd_size}
@BOOT@
