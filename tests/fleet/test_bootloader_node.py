"""The README's blocks for the bootloader's side, each held to the README's
sample reports: its device-tree source compiled with Debian's dtc, and its
board code compiled against Debian's libfdt and run on trees that dtc
made, give nodes from which the tool prints the sample byte for byte, as
the kernel would show them; and the emulated device's U-Boot script
(tests/device/handoff.cmd), which the device checks boot, holds the
README's U-Boot lines, which write the same node."""

import os
import re
import subprocess

import pytest

from support.fleet import SOURCE, TOOL, make_node, on_device, readme_block

NODE = "/firmware/ostrelin"
FRAGMENT = "node.dts"
COMMANDS = "handoff.cmd"
BOARD_CODE = "ft_board_setup"
REPORTS = "reports"
# Room that the board code's tree has to grow in, as U-Boot leaves some.
ROOM = 4096


def run(argv):
    done = subprocess.run(argv, capture_output=True, timeout=60, check=False)
    assert (done.stderr, done.returncode) == (b"", 0), (argv, done)
    return done.stdout


def compile_tree(folder, name, source):
    """SOURCE, compiled by dtc to FOLDER/NAME.dtb."""
    path = os.path.join(folder, f"{name}.dts")
    with open(path, "w") as f:
        f.write(source)
    run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", f"{path[:-4]}.dtb", path])
    return f"{path[:-4]}.dtb"


def properties(tree, node=NODE):
    """The bytes of each property of NODE in TREE, read back with fdtget;
    None without the node."""
    listed = subprocess.run(["fdtget", "-p", tree, node], capture_output=True, timeout=60,
                            check=False)
    if listed.returncode != 0:
        assert b"FDT_ERR_NOTFOUND" in listed.stderr, listed
        return None
    return {name: bytes(int(x, 16) for x in run(["fdtget", "-t", "bx", tree, node, name]).split())
            for name in listed.stdout.decode().split()}


def reports(folder, props):
    """The tool's two reports on a device whose node has PROPS, as the
    README's sample shows them after their commands."""
    assert sorted(props) == ["log", "version"], props
    make_node(folder, props["version"], props["log"])
    shown = b""
    for argv in (["ostrelin-info"], ["ostrelin-info", "-l"]):
        done = on_device(folder, [TOOL, *argv[1:]])
        assert (done.stderr, done.returncode) == (b"", 0), (argv, done)
        shown += b"$ " + " ".join(argv).encode() + b"\n" + done.stdout
    return shown


@pytest.fixture(scope="module")
def fragment(tmp_path_factory):
    """The properties of the README's node, as dtc compiles them."""
    return properties(compile_tree(str(tmp_path_factory.mktemp("fragment")), "node",
                                   readme_block(FRAGMENT)))


def test_fragment_gives_the_sample(fragment, tmp_path):
    # Strings as dtc writes them: each with its one NUL, last.
    assert all(value.endswith(b"\0") and value.count(b"\0") == 1 for value in fragment.values())
    assert reports(str(tmp_path / "device"), fragment) == readme_block(REPORTS).encode()


def test_boot_script_writes_the_fragment(fragment):
    with open(os.path.join(SOURCE, "tests", "device", COMMANDS)) as f:
        script = f.read()
    commands = readme_block(COMMANDS)
    assert "\n" + commands in "\n" + script, f"tests/device/{COMMANDS} lacks the README's lines"
    # What fdt set writes: a quoted string with its NUL, bytes as they are.
    written = {}
    for name, value in re.findall(rf"^fdt set {NODE} (\S+) (.*)$", commands, re.M):
        if value.startswith('"'):
            written[name] = value.strip('"').encode() + b"\0"
        else:
            written[name] = bytes.fromhex(value.strip("[]"))
    assert written == fragment


@pytest.fixture(scope="module")
def board_setup(tmp_path_factory):
    """The README's board code, wrapped by board_setup.c, built against
    Debian's libfdt with warnings as errors (but for the parameters that
    U-Boot's hooks pass and a board need not use)."""
    folder = tmp_path_factory.mktemp("board")
    with open(folder / "readme_board.c", "w") as f:
        f.write(readme_block(BOARD_CODE))
    program = str(folder / "board_setup")
    run(["cc", "-std=gnu11", "-Wall", "-Wextra", "-Wno-unused-parameter", "-Werror",
         "-I", str(folder), "-o", program, os.path.join(SOURCE, "tests", "fleet", "board_setup.c"),
         "-lfdt"])
    return program


# Each row: a name, the tree that the board code is given (its source) and
# its room, and what the board prints.
TREES = [
    ("bare", "/dts-v1/;\n\n/ {\n};\n", ROOM, b""),
    ("firmware_of_its_own",
     '/dts-v1/;\n\n/ {\n\tfirmware {\n\t\toptee {\n\t\t\tcompatible = "linaro,optee-tz";\n'
     '\t\t\tmethod = "smc";\n\t\t};\n\t};\n};\n', ROOM, b""),
    ("older_node",
     '/dts-v1/;\n\n/ {\n\tfirmware {\n\t\tostrelin {\n\t\t\tversion = "2023.10-a-much-older-one";\n'
     '\t\t\tlog = "\\nU-Boot 2023.10\\n";\n\t\t};\n\t};\n};\n', ROOM, b""),
    ("no_room", "/dts-v1/;\n\n/ {\n};\n", 0,
     b"ostrelin: cannot write /firmware/ostrelin: FDT_ERR_NOSPACE\n"),
]


@pytest.mark.parametrize("name,source,room,printed", TREES, ids=[t[0] for t in TREES])
def test_board_code(board_setup, fragment, tmp_path, name, source, room, printed):
    given = compile_tree(str(tmp_path), name, source)
    out = str(tmp_path / "out.dtb")
    done = subprocess.run([board_setup, given, out, str(room), fragment["version"][:-1],
                           fragment["log"][:-1]], capture_output=True, timeout=60, check=False)
    assert (done.stdout, done.stderr, done.returncode) == (printed, b"", 0)
    written = properties(out)
    device = str(tmp_path / "device")
    if printed:
        # The tree is handed over without the node, and the tool says so.
        assert written is None
        make_node(device, None, None)
        done = on_device(device, [TOOL])
        assert (done.stdout, done.stderr, done.returncode) == (
            b"", b"Unable to retrieve bootloader version.\n", 1)
        return
    assert written == fragment
    assert reports(device, written) == readme_block(REPORTS).encode()
    # A /firmware that the tree has keeps what it holds.
    if name == "firmware_of_its_own":
        assert properties(out, "/firmware/optee") == properties(given, "/firmware/optee")
