"""The export's mapping of the device's bytes, which the fleet tests and
the device checks both hold its text to: valid UTF-8 kept, every other
byte and every NUL as the text \\xhh, as Python's backslashreplace gives
it; and, in a label value, the text format's escapes on top."""


def mapped(raw):
    """BYTES as the export maps them."""
    return raw.decode("utf-8", "backslashreplace").replace("\0", "\\x00")


def label(raw):
    """BYTES as the export writes them in a label value."""
    return mapped(raw).replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


# Why the export can have no version, in the order that it writes them.
REASONS = ("empty", "missing", "unreadable")
HELP = {
    "ostrelin_bootloader_info":
        "The bootloader's version, as ostrelin-info reports it; always 1.",
    "ostrelin_bootloader_version_success":
        "Whether ostrelin-info reported the bootloader's version (1) or not (0).",
    "ostrelin_bootloader_version_failure":
        "Why ostrelin-info did not report the bootloader's version: 1 for the reason it met, 0 for the others.",
    "ostrelin_bootloader_installed_info":
        "The bootloader's version that the last update installed, as its record gives it; always 1.",
    "ostrelin_bootloader_installed_booted":
        "Whether the bootloader's version that booted is the one that the last update installed (1) or not (0).",
}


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
            lines.extend([f"# HELP {name} {HELP[name]}", f"# TYPE {name} gauge"])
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

