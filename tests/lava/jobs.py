"""The LAVA jobs that tests/lava/check runs, written into SRV/jobs from the
shipped ones in HERE, as a lab copies them: each with its images, most
with the test definition inline, one as shipped with the definition from
the repository that tests/lava/inside serves.

    python3 jobs.py HERE SRV"""

import sys

import yaml
here, srv = sys.argv[1:]
definition = yaml.safe_load(open(f"{here}/ostrelin-info.yaml"))
# The qemu jobs also run on trees whose version cannot be read, and as
# shipped, with the definition from git, on an image without device-check.
for name, source, ramdisk, tree in (("qemu", "qemu", "initrd.cpio", "typical"),
                                    ("qemu-mutant", "qemu", "mutant/initrd.cpio", "typical"),
                                    ("qemu-empty", "qemu", "initrd.cpio", "empty"),
                                    ("qemu-no_node", "qemu", "initrd.cpio", "no_node"),
                                    ("qemu-git", "qemu", "nocheck/initrd.cpio", "typical"),
                                    ("uboot", "uboot", "initrd.cpio", None)):
    job = yaml.safe_load(open(f"{here}/{source}.yaml"))
    job["job_name"] += f" ({name})"
    deploy = job["actions"][0]["deploy"]
    deploy.get("images", deploy)["ramdisk"]["url"] = f"file:///srv/ostrelin-info/{ramdisk}"
    if tree:
        deploy["images"]["dtb"]["url"] = f"file:///srv/ostrelin-info/tree-{tree}.dtb"
    test = job["actions"][2]["test"]["definitions"][0]
    if name == "qemu-git":
        assert test["from"] == "git" and test["path"] == "tests/lava/ostrelin-info.yaml", test
        test["repository"] = "git://127.0.0.1/checkout"
    else:
        test.update({"from": "inline", "repository": definition, "path": "inline/ostrelin-info.yaml"})
    with open(f"{srv}/jobs/{name}.yaml", "w") as f:
        yaml.safe_dump(job, f)
