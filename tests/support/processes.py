"""The servers that the fleet tests and the fleet benchmark start, and
their end."""

import contextlib
import os
import subprocess


def stop(processes, seconds=10):
    """Ends PROCESSES and waits for them, SECONDS at most each before KILL;
    a callable among them (a server of the test's own, say) is called."""
    for p in processes:
        p() if callable(p) else p.terminate()
    for p in processes:
        if callable(p):
            continue
        try:
            p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


@contextlib.contextmanager
def servers(folder, processes=(), seconds=10):
    """A block that starts servers: yields the log FOLDER/servers.log, which
    they write to, and the list that the block adds each one to (PROCESSES
    at first); when the block ends, however it ends, all are stopped."""
    started = list(processes)
    with open(os.path.join(folder, "servers.log"), "wb") as log:
        try:
            yield log, started
        finally:
            stop(started, seconds)
