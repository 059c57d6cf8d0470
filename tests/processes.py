"""Ending the servers that the fleet tests and the fleet benchmark start."""

import subprocess


def stop(processes, seconds=10):
    """Ends PROCESSES and waits for them, SECONDS at most each before KILL."""
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
