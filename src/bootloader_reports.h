#ifndef OSTRELIN_BOOTLOADER_REPORTS_H
#define OSTRELIN_BOOTLOADER_REPORTS_H

/*
 * Each report prints one property of the bootloader's device-tree node on
 * standard output and returns; on any failure it prints one line on standard
 * error and ends the process with status 1 itself.  So a report that returns
 * has succeeded, and its caller has no error to handle: the failure reaches
 * whoever started the tool, as the exit status.
 */
void print_bootloader_version();
void print_bootloader_log();

#endif
