"""What LAVA's API gave for each job's test cases, in SRV/results, held to
device-check's list CHECKS: all pass with the tool, on every tree and
device; with the mutant, the log's report fails and all else passes (its
/dev/full check fails the write as the tool does).  Each job's log must
also show the version in its tree (IMAGES/tree-*.dtb.dts), or the
tool's failure where it has none, which shows that the kernel had that
tree.  Exit status 1 if anything differs.

    python3 results.py SRV IMAGES CHECKS"""

import re
import sys

import yaml
srv, images, checks = sys.argv[1], sys.argv[2], sys.argv[3].split()
failed = False
for job, tree, fails in (("qemu", "typical", set()), ("qemu-mutant", "typical", {"report.log"}),
                         ("qemu-empty", "empty", set()), ("qemu-no_node", "no_node", set()),
                         ("qemu-git", "typical", set()), ("uboot", "standin", set())):
    cases = {r["name"]: r["result"] for r in yaml.safe_load(open(f"{srv}/results/{job}.yaml"))
             if r["suite"] != "lava"}
    print(f"{job}: " + ", ".join(f"{n} {r}" for n, r in sorted(cases.items())))
    want = {c: "fail" if c in fails else "pass" for c in checks}
    if cases != want:
        print(f"FAIL: {job}: LAVA's results are not {want}", file=sys.stderr)
        failed = True
    dts = open(f"{images}/tree-{tree}.dtb.dts").read()
    found = re.search(r"\tversion = \[([0-9a-f ]*)\];", dts)
    version = bytes.fromhex(found[1]).rstrip(b"\0").decode() if found else ""
    # Where there is no version, the tool says so and the run goes on.
    line = version or "ostrelin-info exited with 1"
    lines = [line.split(" ", 1)[-1] for line in open(f"{srv}/logs/job-{job}.log").read().splitlines()]
    if line not in lines:
        print(f"FAIL: {job}: the job's log has no line {line!r} from ostrelin-info", file=sys.stderr)
        failed = True
sys.exit(failed)
