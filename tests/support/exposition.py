"""The export's mapping of the device's bytes, which the fleet tests and
the device checks both hold its text to: valid UTF-8 kept, every other
byte and every NUL as the text \\xhh, as Python's backslashreplace gives
it; and, in a label value, the text format's escapes on top."""

import os
import re


def mapped(raw):
    """BYTES as the export maps them."""
    return raw.decode("utf-8", "backslashreplace").replace("\0", "\\x00")


def label(raw):
    """BYTES as the export writes them in a label value."""
    return mapped(raw).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


# Each metric's HELP and TYPE lines and the reasons of its failures, as
# metrics.prom gives them, which the driver reads too.
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "metrics.prom")
HEADER, REASONS_OF = {}, {}
with open(GOLDEN) as golden:
    for line in golden.read().splitlines():
        if line.startswith(("# HELP ", "# TYPE ")):
            HEADER.setdefault(line.split(" ")[2], []).append(line)
        elif not line.startswith("#"):
            sample = re.fullmatch(r'(\w+)\{reason="(\w+)"\} 0', line)
            assert sample, f"{GOLDEN}: neither a comment nor a reason: {line}"
            REASONS_OF.setdefault(sample[1], []).append(sample[2])
# Why the export can have no version, in the order that it writes them.
REASONS = tuple(REASONS_OF["ostrelin_bootloader_version_failure"])


def sw_versions_form(raw):
    """BYTES as SWUpdate's sw-versions holds a version: after an '=',
    printable ASCII kept but the backslash, every other byte (a space too)
    as \\xhh."""
    return "=" + "".join(chr(b) if 0x20 < b < 0x7f and b != 0x5c else f"\\x{b:02x}" for b in raw)


def prometheus_text(version, reason=None, comments=True, installed=None, pending=False):
    """The export's whole text in the Prometheus format: for VERSION, the
    tool's version report without its line end, or, where VERSION is None,
    for the failure REASON; without the HELP and TYPE lines unless
    COMMENTS; with the update's record's first line INSTALLED (bytes)
    where given, and whether it booted unless the record is PENDING (made
    since the boot)."""
    lines = []

    def metric(name, samples):
        if comments:
            lines.extend(HEADER[name])
        lines.extend(samples)

    if version is not None:
        metric("ostrelin_bootloader_info", [f'ostrelin_bootloader_info{{version="{label(version)}"}} 1'])
    metric("ostrelin_bootloader_version_success",
           [f"ostrelin_bootloader_version_success {int(version is not None)}"])
    metric("ostrelin_bootloader_version_failure",
           [f'ostrelin_bootloader_version_failure{{reason="{r}"}} {int(r == reason)}' for r in REASONS])
    if installed is not None:
        # A record holds the version with sw-versions' '=' or without it.
        installed = installed[1:] if installed.startswith(b"=") else installed
        booted = version is not None and sw_versions_form(version).encode() == b"=" + installed
        metric("ostrelin_bootloader_installed_info",
               [f'ostrelin_bootloader_installed_info{{version="{label(installed)}"}} 1'])
        if not pending:
            metric("ostrelin_bootloader_installed_booted",
                   [f"ostrelin_bootloader_installed_booted {int(booted)}"])
    return ("\n".join(lines) + "\n").encode()

