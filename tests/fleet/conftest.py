"""The export's mapping of bytes, which the device checks hold it to as
well, is one folder up (exposition.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
