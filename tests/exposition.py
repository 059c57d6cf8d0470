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
