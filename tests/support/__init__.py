"""What the fleet tests, the device checks and the fleet benchmark share:
the export's text for a property (exposition), the fleet's questions
(questions), the ending of servers (processes) and the fleet tests'
programs and helpers (fleet).  tests/pytest.ini puts tests/ on the path
of every test; bench/fleet puts it on the benchmark's."""
