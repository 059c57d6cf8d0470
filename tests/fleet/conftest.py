"""What the fleet tests share with the device checks and the fleet
benchmark is one folder up: the export's mapping of bytes (exposition.py)
and the ending of servers (processes.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
