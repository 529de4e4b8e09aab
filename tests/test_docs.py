"""The README's snippets and the demo run as shown."""

import doctest
import os
import pathlib
import re
import selectors
import shlex
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

ROOT = pathlib.Path(__file__).parents[1]
README = ROOT / "README.md"
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def readme_snippets():
    text = README.read_text()
    found = []
    for match in re.finditer(r"^### (.*?)\n(.*?)```pycon\n(.*?)```", text, flags=re.S | re.M):
        line = text.count("\n", 0, match.start(3)) + 1
        found.append(pytest.param(match.group(3), line, id=match.group(1)))
    return found


@pytest.mark.parametrize(("snippet", "line"), readme_snippets())
def test_readme_snippet_runs_as_shown(snippet, line):
    test = doctest.DocTestParser().get_doctest(snippet, {}, "README", str(README), line)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test, out=lambda text: pytest.fail(text, pytrace=False))
    assert runner.summarize(verbose=False).attempted > 0


def test_readme_tours_every_subsystem():
    titles = [p.id for p in readme_snippets()]
    assert titles == [
        "Routes and the graph",
        "Retention and replay",
        "Mailboxes, connections and credit",
        "Write bindings and control loops",
        "Pub/sub and SQL",
        "FlatBuffers pads",
        "Logs and histograms",
        "Clocks",
        "Named locks",
        "Architecture elements",
        "Into OpenTelemetry",
        "Pictures of the graph",
    ]


def test_readme_has_exactly_two_setup_commands():
    commands = re.findall(r"```sh\n(.*?)```", README.read_text(), flags=re.S)
    assert [c.strip() for c in commands] == [
        "bash scripts/setup.sh && .venv/bin/python3 -m tarnwick",
        "bash scripts/setup.sh --test && bash scripts/run-tests.sh",
    ]


def run_demo(picture, **env):
    run = subprocess.run(
        [sys.executable, "-m", "tarnwick", "--picture", str(picture)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env or None,
    )
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    return tmp_path_factory.mktemp("demo") / "cell.svg"


@pytest.fixture(scope="module")
def demo(picture):
    return run_demo(picture)


@pytest.mark.parametrize(
    "expected",
    [
        # sensors: a history of 4 after 6 samples, bodies trimmed with it
        "read.raw.imu.accel.z.payload.v1  6           4      4       4",
        # valve: the request mirrored onto the desired route by the reconciler
        "desired  1    write.logical.valve7.position.main.request.v3  reconciler   open 40%",
        # control: every tick gated and tainted by its loop
        "3    3      control-loop-00000000000000000003  scheduling:SCHED_GATED  valve7-pid  1",
        # gripper: drop_oldest kept the last three of five, named in the title
        "five commands (open, close, rotate 90, close, open) into a mailbox of three\n"
        "  depth  dropped  delivered  credit\n  -----  -------  ---------  ------\n"
        "  3      2        0          0",
        # both findings shown, and said to be expected
        "Schema mismatch: read.raw.imu.accel.z.payload.v1 -> read.logical.imu.accel.filtered",
        "Schema mismatch: read.internal.gripper.mailbox.gripper.meta.v1 ->\n"
        "    write.logical.gripper.command.main.request.v1",
        "  Both are expected:",
        # a readable payload: the IMU's doubles as numbers, the pad's fields by name
        "    payload      9.8\n",
        "joint=shoulder angle_deg=13.5 torque_nm=3.6",
        # the metric rows told apart by their topic
        "tarnwick.pubsub.publish.payload_bytes          arm/joints   By            6      336.0",
        "tarnwick.pubsub.publish.payload_bytes          cell/status  By            1      7.0",
        # pads decoded and queried with named parameters
        "shoulder  2        13.25       3.6",
        # clocks: a calibrated clock one hour ahead, an SNTP exchange on loopback
        "CalibratedClock, samples one hour ahead    3600 s ahead of the system clock",
        "NtpTimeProvider, a responder on 127.0.0.1  20",
        "two threads x 100 appends under one lock",
        "demo-shared-log  200    True",
        "  a payload given as text\n    TypeError: argument 'payload': a str cannot be taken as"
        " bytes",
        "IMU latest sequence number before and after: 6 -> 6",
        # across: a request crossed to the cell, its binding mirrored it, its answer came back
        "write.shadow.valve7.position.main.reported.v3  1    valve7-fw         open 45% (reached)",
        "desired   2    write.logical.valve7.position.main.request.v3",
        "SQL on cell-1's telemetry store (:topic = 'imu/z')\n  samples  first event time",
        "a DELETE sent to cell-1 is refused there: stream processor SQL must be a SELECT or WITH"
        " query",
    ],
)
def test_demo_shows_the_cell(demo, expected):
    assert expected in demo


CELL_ROUTES = [
    "read.raw.imu.accel.z.payload.v1",
    "read.logical.imu.accel.filtered.payload.v1",
    *(
        f"write.{layer}.valve7.position.main.{variant}.v3"
        for layer, variant in [
            ("logical", "request"),
            ("shadow", "desired"),
            ("shadow", "reported"),
            ("shadow", "effective"),
            ("shadow", "ack"),
        ]
    ),
    "write.internal.gripper.mailbox.gripper.request.v1",
    "read.internal.gripper.mailbox.gripper.meta.v1",
    "write.logical.gripper.command.main.request.v1",
]


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_demo_writes_the_picture_of_the_cell(demo, picture):
    assert f"  DOT text of the cell: {picture.with_suffix('.dot')}\n" in demo
    assert f"  picture of the cell: {picture}\n" in demo
    svg = ET.parse(picture).getroot()
    titles = {t.text for t in svg.iter("{http://www.w3.org/2000/svg}title")}
    assert set(CELL_ROUTES) <= titles
    assert {"mailbox gripper", "binding valve7", "control loop valve7-pid"} <= titles
    assert "  10      3       2            1          1               1\n" in demo


def test_demo_says_how_to_get_graphviz_when_it_is_missing(tmp_path):
    picture = tmp_path / "cell.png"
    shown = run_demo(
        picture, PATH=str(tmp_path), **{k: v for k, v in os.environ.items() if k != "PATH"}
    )
    assert (
        "  no picture: Graphviz's dot is not installed. To draw one, install Graphviz"
        " (Debian: apt-get install graphviz)\n  and run this again, or draw the DOT text:"
        f" dot -Tpng -o {picture} {tmp_path / 'cell.dot'}\n"
    ) in shown
    assert not picture.exists()
    assert all(f'"{route}"' in (tmp_path / "cell.dot").read_text() for route in CELL_ROUTES)


def test_demo_fits_a_terminal_of_100_columns(demo):
    wide = [line for line in demo.splitlines() if len(line) > 100]
    assert wide == []


@pytest.mark.parametrize(
    ("picture", "message"),
    [
        ("no/such/dir/cell.svg", "argument --picture: no directory '"),
        ("cell.pdf", "argument --picture: the picture must be an .svg or .png file"),
    ],
)
def test_a_bad_picture_path_is_a_usage_error(tmp_path, picture, message):
    run = subprocess.run(
        [sys.executable, "-m", "tarnwick", "--picture", str(tmp_path / picture)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 2
    assert message in run.stderr and "Traceback" not in run.stderr
    assert run.stdout == ""


def test_demo_explains_itself():
    helped = subprocess.run(
        [sys.executable, "-m", "tarnwick", "--help"], capture_output=True, text=True, timeout=60
    )
    assert helped.returncode == 0
    assert helped.stdout.startswith("usage: python -m tarnwick")
    assert "a mailbox with capacity 3 and a drop_oldest overflow policy" in helped.stdout
    assert "--picture PATH" in helped.stdout


TYPED_EXAMPLE = ROOT / "examples" / "typed_cell.py"


def package_env():
    """Environment in which a child finds the same tarnwick as this test run."""
    import tarnwick

    package_root = str(pathlib.Path(tarnwick.__file__).parents[1])
    env = dict(os.environ, PYTHONPATH=package_root)
    if "site-packages" not in package_root:
        env["MYPYPATH"] = package_root  # mypy reads installed packages only by itself
    return env


def test_typed_example_passes_strict_type_checking():
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(TYPED_EXAMPLE)],
        capture_output=True,
        text=True,
        env=package_env(),
        timeout=240,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_typed_example_runs():
    run = subprocess.run(
        [sys.executable, str(TYPED_EXAMPLE)],
        capture_output=True,
        text=True,
        env=package_env(),
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [
        "[1,",
        "2,",
        "3]",
        "[9.81,",
        "9.8]",
        "2",
        "2",
        "2",
        "running",
        "1",
        "typed",
        "21.5",
        "1",
    ]


def python_blocks():
    """The README's ```python blocks by their first line, a comment naming the process."""
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)
    return {block.splitlines()[0]: block for block in blocks}


def shown_after(name):
    """The lines of the first ```text block after the ```python block of `name`."""
    text = README.read_text()
    start = text.index(f"```python\n# {name}")
    return re.search(r"^```text\n(.*?)^```", text[start:], flags=re.S | re.M).group(1).splitlines()


def readme_process(name, port):
    [block] = [b for first, b in python_blocks().items() if first.startswith(f"# {name}")]
    assert "tcp/127.0.0.1:7447" in block
    code = block.replace("tcp/127.0.0.1:7447", f"tcp/127.0.0.1:{port}")
    return subprocess.Popen(
        [sys.executable, "-c", code],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=package_env(),
    )


def read_lines(proc, count, timeout):
    """The first `count` lines of a child's output, read within `timeout` seconds."""
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    lines = []
    while len(lines) < count and selector.select(max(0.0, deadline - time.monotonic())):
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
    return lines


def interrupted(proc):
    """Sends Ctrl-C's signal and returns the exit code and what went to stderr."""
    proc.send_signal(signal.SIGINT)
    try:
        _, err = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=5)
        return None, "did not stop within 15 s of Ctrl-C"
    return proc.returncode, err


def test_readme_two_processes_run_as_written_and_stop_on_ctrl_c():
    pytest.importorskip("zenoh")
    from zenoh_support import free_port

    port = free_port()
    cell = readme_process("process A", port)
    recorder = None
    try:
        assert read_lines(cell, 1, 20) == [f"cell-1 runs on tcp/127.0.0.1:{port}; Ctrl-C stops it"]
        recorder = readme_process("process B, the telemetry recorder", port)
        shown = read_lines(recorder, 3, 30)
        assert len(shown) == 3, shown
        # as the README shows it, up to the numbers
        assert shape(shown) == shape(shown_after("process B, the telemetry recorder")) * 3
        seqs = [int(re.search(r"  seq (\d+)  ", line).group(1)) for line in shown]
        assert seqs == sorted(set(seqs))
        assert all(9.78 < float(line.split()[7]) < 9.84 for line in shown), shown
        console = readme_process("process B, again", port)
        out, err = console.communicate(timeout=60)
        assert console.returncode == 0, err
        assert shape(out.splitlines()) == shape(shown_after("process B, again"))
        reader = readme_process("process B, reading often", port)
        out, err = reader.communicate(timeout=60)
        assert reader.returncode == 0, err
        assert shape(out.splitlines()) == shape(shown_after("process B, reading often"))
        for proc in (recorder, cell):
            code, err = interrupted(proc)
            assert (code, err) == (0, "")
    finally:
        for proc in (recorder, cell):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=5)


def cli_examples():
    """(argv, shown output) of each `$ python -m tarnwick.zenoh` example in the README."""
    examples = []
    for block in re.findall(r"^```text\n(.*?)^```", README.read_text(), flags=re.S | re.M):
        if "$ python -m tarnwick.zenoh " not in block:
            continue
        if "--tls-ca" in block:
            continue  # needs a TLS cell: tests/test_zenoh_security.py runs these
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            lines = chunk.splitlines()
            command = lines.pop(0)
            # a command goes on while a line ends in a backslash or a quote is open
            while command.endswith("\\") or command.count('"') % 2:
                if command.endswith("\\"):
                    command = command.removesuffix("\\") + " " + lines.pop(0).strip()
                else:
                    command += "\n" + lines.pop(0)
            examples.append((shlex.split(command), lines))
    return examples


def shape(lines):
    """Output with what changes as the cell runs (numbers, hex bytes, column widths) made
    alike."""
    shown = []
    for line in lines:
        line = re.sub(r"0x(?: [0-9a-f]{2})+", "0x HEX", line)
        line = re.sub(r"\d+", "N", line)
        shown.append(" ".join("-" if set(word) == {"-"} else word for word in line.split()))
    return shown


def test_readme_command_line_examples_show_what_the_demo_cell_prints():
    pytest.importorskip("zenoh")
    from zenoh_support import free_port

    examples = cli_examples()
    assert {argv[5] for argv, _ in examples} >= {"peers", "topology", "replay", "sql", "echo"}
    port = free_port()
    cell = subprocess.Popen(
        [sys.executable, "-m", "tarnwick.zenoh._demo", "cell", str(port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=package_env(),
    )
    try:
        assert read_lines(cell, 1, 20) == ["ready"]
        time.sleep(0.5)  # samples enough for the kept history of the IMU route
        for argv, shown in examples:
            assert argv[:3] == ["python", "-m", "tarnwick.zenoh"]
            argv = [a.replace("127.0.0.1:7447", f"127.0.0.1:{port}") for a in argv]
            done = subprocess.run(
                [sys.executable, *argv[1:]],
                capture_output=True,
                text=True,
                timeout=60,
                env=package_env(),
            )
            printed = done.stdout.splitlines() + done.stderr.splitlines()
            assert shape(printed) == shape(shown), argv
            assert done.returncode == (1 if done.stderr else 0), argv
        code, err = interrupted(cell)
        assert (code, err) == (0, "")
    finally:
        if cell.poll() is None:
            cell.kill()
            cell.communicate(timeout=5)
