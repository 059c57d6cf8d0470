#include <string.h>

#include "bootloader_reports.h"

int
main(int argc, char *argv[])
{
	/*
	 * Only the exact single argument "-l" asks for the log; every other
	 * argument list, including none at all, gets the version, so that
	 * scripts never meet a usage error.
	 */
	if (argc == 2 && strcmp(argv[1], "-l") == 0)
		print_bootloader_log();
	else
		print_bootloader_version();
	return 0;
}
