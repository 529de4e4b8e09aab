"""A robot cell on tarnwick's data plane: `python -m tarnwick`."""

import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile

import tarnwick as tw
from tarnwick import _cell, _tour, diagram
from tarnwick._tour import heading, say

DESCRIPTION = """\
Runs one small robot cell end to end on tarnwick's data plane and prints
what each part of it did, as tables:

  sensors      an IMU stream with bounded retention and its replay
  valve        a write binding (request, desired, reported, effective, ack)
               mirroring requests onto the desired route
  control      a control loop ticking epochs, each tick gated and tainted
  gripper      a mailbox with capacity 3 and a drop_oldest overflow policy
               feeding a consumer route; credit, topology, graph checks
  picture      the cell's graph drawn by owner as Graphviz DOT text and, where
               Graphviz's dot is installed, as an SVG (or PNG) picture
  telemetry    a PubSubRuntime whose "joints" pad decodes FlatBuffers
               payloads into SQL columns, queried with named parameters
  records      bounded log and histogram records
  clocks       logical, system, calibrated and SNTP clocks
  lock         a named lock guarding a file shared by two threads
  refusals     what bad input gets back: exact errors, nothing changed
  across       a cell process and a console process linked over Zenoh on
               127.0.0.1: sensor and valve routes both ways, and the
               console's queries of the cell's graph and SQL store

Everything but the last section runs in this process; all of it in a few
seconds. Outside it: a lock file and the picture under the temporary
directory, one UDP exchange on 127.0.0.1, and the two processes of the last
section, which it starts on free ports of 127.0.0.1 and stops.
"""
PICTURE = os.path.join(tempfile.gettempdir(), "tarnwick-cell.svg")


def picture_path(text):
    path = pathlib.Path(text)
    if path.suffix.lower() not in diagram.FORMATS:
        raise argparse.ArgumentTypeError("the picture must be an .svg or .png file")
    if not path.absolute().parent.is_dir():
        raise argparse.ArgumentTypeError(f"no directory {str(path.absolute().parent)!r}")
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m tarnwick",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--picture",
        metavar="PATH",
        default=PICTURE,
        type=picture_path,
        help="where to write the cell's picture, an .svg or .png file; its"
        " DOT text goes next to it (default: %(default)s)",
    )
    args = parser.parse_args(argv)
    print(f"tarnwick {tw.bridge_version()}: a robot cell on one data plane")
    cell = _cell.Cell()
    from tarnwick.record._tour import start as start_recording

    recording = start_recording(cell.graph)
    _tour.sensors(cell)
    _tour.valve(cell)
    _tour.control(cell)
    _tour.gripper(cell)
    drawn = _tour.picture(cell, args.picture)
    _tour.telemetry()
    _tour.records()
    _tour.clocks()
    _tour.lock()
    _tour.refusals(cell)
    recording.report()
    return max(across(), 0 if drawn else 1)


def across():
    heading("across: a cell process and a console process, linked")
    try:
        import zenoh  # noqa: F401
    except ImportError:
        print("\n  skipped: the Zenoh client is not installed (pip install 'tarnwick[zenoh]')")
        return 0
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = str(s.getsockname()[1])
    demo = [sys.executable, "-m", "tarnwick.zenoh._demo"]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(tw.__file__).parents[1])]
        + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    cell = subprocess.Popen([*demo, "cell", port], stdout=subprocess.PIPE, text=True, env=env)
    try:
        ready = cell.stdout.readline().strip()
        if ready != "ready":
            print(f"\n  the cell process did not start (exit code {cell.poll()})")
            return 1
        print(f"\n  cell process {cell.pid} listens on tcp/127.0.0.1:{port}")
        console = subprocess.run(
            [*demo, "console", port], capture_output=True, text=True, env=env, timeout=30
        )
        print(console.stdout, end="")
        if console.returncode != 0:
            print(f"\n  the console process failed ({console.returncode}):\n{console.stderr}")
            return 1
        print()
        say(
            "Try the command line on this cell: run it with `python -m tarnwick.zenoh._demo cell"
            " 7447` and ask it, for one, `python -m tarnwick.zenoh --connect tcp/127.0.0.1:7447"
            " topology cell-1`."
        )
        return 0
    finally:
        cell.terminate()
        try:
            cell.wait(5)
        except subprocess.TimeoutExpired:
            cell.kill()
            cell.wait(5)
        cell.stdout.close()


if __name__ == "__main__":
    try:
        raise SystemExit(main())
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise SystemExit(1) from None
