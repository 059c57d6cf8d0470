/*
 * board_setup IN OUT ROOM VERSION LOG: runs the README's ft_board_setup()
 * on the tree IN, given ROOM bytes more to grow in, as U-Boot gives its
 * tree some, with VERSION and LOG as the board's, and writes the tree to
 * OUT.  What ft_board_setup() prints goes to standard output.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libfdt.h>

/* What U-Boot's headers give the board file. */
struct bd_info;
int ft_board_setup(void *blob, struct bd_info *bd);

/* The board's own version and log, here from the command line. */
static const char *board_version;
static const char *board_text;
#define PLAIN_VERSION board_version
static const char *board_log(void) { return board_text; }

#include "readme_board.c"

static void fail(const char *what, const char *reason)
{
	fprintf(stderr, "board_setup: %s: %s\n", what, reason);
	exit(2);
}

int main(int argc, char **argv)
{
	FILE *f;
	char *blob;
	long size, room;
	int err;

	if (argc != 6)
		fail("usage", "board_setup IN OUT ROOM VERSION LOG");
	room = strtol(argv[3], NULL, 10);
	board_version = argv[4];
	board_text = argv[5];
	if ((f = fopen(argv[1], "rb")) == NULL)
		fail(argv[1], strerror(errno));
	if (fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
		fail(argv[1], strerror(errno));
	if ((blob = malloc((size_t)(size + room))) == NULL)
		fail("malloc", strerror(errno));
	if (fread(blob, 1, (size_t)size, f) != (size_t)size)
		fail(argv[1], "short read");
	fclose(f);
	/* The tree as U-Boot hands it over: opened, with its room. */
	if ((err = fdt_open_into(blob, blob, (int)(size + room))) < 0)
		fail(argv[1], fdt_strerror(err));
	if ((err = ft_board_setup(blob, NULL)) != 0)
		fail("ft_board_setup returned nonzero, which stops U-Boot's boot", fdt_strerror(err));
	if ((err = fdt_pack(blob)) < 0)
		fail("fdt_pack", fdt_strerror(err));
	if ((f = fopen(argv[2], "wb")) == NULL)
		fail(argv[2], strerror(errno));
	if (fwrite(blob, 1, fdt_totalsize(blob), f) != fdt_totalsize(blob) || fclose(f) != 0)
		fail(argv[2], strerror(errno));
	free(blob);
	return 0;
}
