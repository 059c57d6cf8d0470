#ifndef OSTRELIN_BOOTLOADER_REPORTS_H
#define OSTRELIN_BOOTLOADER_REPORTS_H

/*
 * Each report prints one property of the bootloader's device-tree node on
 * standard output and returns; on any failure it prints one line on standard
 * error and ends the process with status 1, so callers never see an error.
 */
void print_bootloader_version();
void print_bootloader_log();

#endif
