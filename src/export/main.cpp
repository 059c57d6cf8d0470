/*
 * ostrelin-info-export prometheus|json [FILE]: what ostrelin-info reports,
 * for the engines that look after fleets of devices: node_exporter's
 * textfile collector (prometheus) or an Ansible local fact (json).  The
 * text goes to standard output, or into a new file beside FILE that is
 * then renamed over it, so that no reader of FILE ever sees it
 * half-written, and a run that fails leaves FILE as it was.
 *
 * ostrelin-info-export sw-versions FILE [NAME]: the line NAME (bootloader
 * unless given) of SWUpdate's sw-versions file FILE from the version that
 * booted, every other line kept, in the same way; where FILE is root's
 * link, the file it names.
 *
 * It reads the device tree itself and needs nothing else from the
 * device's userland.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include "common/io.h"
#include "common/safe_file.h"
#include "common/sizes.h"
#include "export/readings.h"
#include "export/sw_versions.h"

static char text[export_text_size];
static char error[error_size];

/*
 * FILE with NAME's line from what booted: an exit status.  Where the
 * version cannot be read, NAME's lines go, so that SWUpdate installs
 * rather than skips by a version that did not boot.
 */
static int
update_sw_versions(const char *file, const char *name)
{
	char line[sw_versions_line_size];
	char message[bootloader_message_size];
	const size_t line_len = make_sw_versions_line(name, line, message);
	if (line_len == 0)
		(void)fprintf(stderr, "ostrelin-info-export: %s\n", message);
	const int failed = line_len == 0 ? 1 : 0;
	/* A read-only root keeps it elsewhere, behind root's own link. */
	char path[PATH_MAX];
	follow_last_link(file, path);
	static char old[sw_versions_file_size + 1];
	const long old_len = read_file(path, old, sw_versions_file_size, true, nullptr, error);
	if (old_len == -1) {
		(void)fprintf(stderr, "ostrelin-info-export: %s\n", error);
		return 1;
	}
	const size_t len = merge_sw_versions(old, static_cast<size_t>(old_len), name, line,
	    line_len, text);
	/* The same text is not written again, which spares the flash at each boot. */
	if (len == static_cast<size_t>(old_len) && memcmp(text, old, len) == 0)
		return failed;
	/* A text that the next boot's reading would refuse stays stale for good. */
	if (len > sw_versions_file_size) {
		(void)fprintf(stderr, "ostrelin-info-export: %s: would be longer than %d bytes\n",
		    path, sw_versions_file_size);
		return 1;
	}
	if (!replace_file(path, text, len, error)) {
		(void)fprintf(stderr, "ostrelin-info-export: %s\n", error);
		return 1;
	}
	return failed;
}

int
main(int argc, char *argv[])
{
	const bool metrics = (argc == 2 || argc == 3) &&
	    (strcmp(argv[1], "prometheus") == 0 || strcmp(argv[1], "json") == 0);
	const bool versions = (argc == 3 || argc == 4) && strcmp(argv[1], "sw-versions") == 0 &&
	    argv[2][0] != '\0' && (argc == 3 || sw_versions_name_ok(argv[3]));
	if (!metrics && !versions) {
		(void)fputs("usage: ostrelin-info-export prometheus|json [FILE]\n"
			    "       ostrelin-info-export sw-versions FILE [NAME]\n", stderr);
		return 2;
	}
	if (!reserve_standard_streams())
		return 1;
	if (versions)
		return update_sw_versions(argv[2], argc == 4 ? argv[3] : "bootloader");

	const long len = strcmp(argv[1], "json") == 0 ? static_cast<long>(make_json_text(text)) :
							make_prometheus_text(text, error);
	if (len == -1) {
		(void)fprintf(stderr, "ostrelin-info-export: %s\n", error);
		return 1;
	}
	const char *file = argc == 3 ? argv[2] : "";
	if (file[0] == '\0') {
		if (!write_all(STDOUT_FILENO, text, static_cast<size_t>(len))) {
			(void)fputs("ostrelin-info-export: cannot write standard output\n", stderr);
			return 1;
		}
		return 0;
	}
	if (!replace_file(file, text, static_cast<size_t>(len), error)) {
		(void)fprintf(stderr, "ostrelin-info-export: %s\n", error);
		return 1;
	}
	return 0;
}
