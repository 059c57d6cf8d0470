"""The fleet-wide questions, read from doc/fleet.md's blocks, which the
fleet tests and the fleet benchmark both ask: each device once, with its
latest version, also where a store holds an old version's series beside
the new one (pushed series have no staleness markers).  The recorded forms
are those of fleet/ostrelin-info.rules.yml."""

import os
import re

CURRENT = "2025.04-ostrelin-2"
NAMES = ("devices per version", "outdated devices", "failed, by reason", "devices reporting")
GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "fleet.md")


def readme_lines(marker):
    """The lines of the fleet guide's indented block after <!-- MARKER -->,
    one question each, in the order of NAMES."""
    with open(GUIDE) as f:
        text = f.read()
    block = re.search(rf"^ *<!-- {re.escape(marker)} -->\n((?: +\S.*\n)+)", text, re.M)
    if block is None:
        raise LookupError(f"{GUIDE} has no block <!-- {marker} -->")
    lines = [line.strip() for line in block.group(1).splitlines()]
    if len(lines) != len(NAMES):
        raise LookupError(f"{GUIDE}'s block {marker} has {len(lines)} questions, not {len(NAMES)}")
    return lines


RAW = dict(zip(NAMES, readme_lines("questions")))
# Each line names its recorded series, then says what it answers.
RECORDED = dict(zip(NAMES, (re.split(r"\s{2,}", line)[0] for line in readme_lines("recorded questions"))))
