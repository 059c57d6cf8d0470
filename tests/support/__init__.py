"""What the fleet tests, the device checks and the fleet benchmark share:
the export's text for a property (exposition), the fleet's questions
(questions), the ending of servers (processes), the fleet tests'
programs and helpers (fleet), their simulated fleet (simulated) and the
push's peer (peer).  tests/pytest.ini puts tests/ on the path
of every test; bench/fleet puts it on the benchmark's."""
