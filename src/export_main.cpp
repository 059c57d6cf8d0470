/*
 * ostrelin-info-export prometheus|json [FILE]: what ostrelin-info reports,
 * for the engines that look after fleets of devices: node_exporter's
 * textfile collector (prometheus) or an Ansible local fact (json).  The
 * text goes to standard output, or into a new file beside FILE that is
 * then renamed over it, so that no reader of FILE ever sees it
 * half-written, and a run that fails leaves FILE as it was.  It reads the
 * device tree itself and needs nothing else from the device's userland.
 */
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include "export_text.h"
#include "safe_file.h"

int
main(int argc, char *argv[])
{
	if ((argc != 2 && argc != 3) ||
	    (strcmp(argv[1], "prometheus") != 0 && strcmp(argv[1], "json") != 0)) {
		(void)fputs("usage: ostrelin-info-export prometheus|json [FILE]\n", stderr);
		return 2;
	}
	if (!hold_standard_streams())
		return 1;

	static char text[export_text_size];
	const size_t len = strcmp(argv[1], "json") == 0 ? make_json_text(text) :
							  make_prometheus_text(text);
	const char *file = argc == 3 ? argv[2] : "";
	if (file[0] == '\0') {
		if (!write_all(STDOUT_FILENO, text, len)) {
			(void)fputs("ostrelin-info-export: cannot write standard output\n", stderr);
			return 1;
		}
		return 0;
	}
	static char why[safe_file_why_size];
	if (!replace_file(file, text, len, why)) {
		(void)fprintf(stderr, "ostrelin-info-export: %s\n", why);
		return 1;
	}
	return 0;
}
