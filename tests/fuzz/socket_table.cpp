/* A line of the kernel's table of TCP sockets, read for a socket's owner. */
#include <string.h>

#include <memory>

#include "check.h"
#include "push/peer.h"

extern "C" int
LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	/* Exactly the line, so that ASan sees a read past it. */
	const std::unique_ptr<char[]> copy(new char[size]);
	memcpy(copy.get(), data, size);
	static const char local[] = "0100007F:4830";
	static const char remote[] = "0100007F:9F8C";
	unsigned long uid = 0;
	if (!push_peer_row(copy.get(), size, local, remote, &uid))
		return 0;
	/* Only a row of exactly these two ends says whose it is, in a 32-bit uid. */
	const char *at = static_cast<const char *>(memmem(copy.get(), size, local, strlen(local)));
	CHECK(at != nullptr && memmem(at, size - static_cast<size_t>(at - copy.get()), remote,
				   strlen(remote)) != nullptr);
	CHECK(uid <= 9999999999UL);
	return 0;
}
