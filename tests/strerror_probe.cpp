/*
 * Prints the C library's text for each error number given, one a line, so
 * that the tests expect the messages of the C library the tool is built
 * with rather than one library's wording.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int
main(int argc, char *argv[])
{
	for (int i = 1; i < argc; i++)
		if (printf("%s\n", strerror(atoi(argv[i]))) < 0)
			return 1;
	return fflush(stdout) == 0 ? 0 : 1;
}
