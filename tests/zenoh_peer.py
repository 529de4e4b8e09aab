"""A Zenoh peer for the link tests, run as a child process.

It opens a session (scouting off) on the endpoints given as arguments, each
"EP" or "listen=EP" to listen on, or "connect=EP" to connect to, then runs
each line of JSON it reads, {"code": text}, in one namespace (which offers
`pump_until(link, predicate)`) and answers one line of JSON: {"ok": true,
"result": <the value the code left in `result`>} or {"ok": false, "error":
text}. `start_pumping(link)` pumps the link from a thread, never while a
request runs and not while the event `paused` is set, so that the peer
answers queries between requests.
"""

import json
import sys
import threading

namespace: dict = {}
namespace["sys"] = sys
busy = threading.Lock()
namespace["busy"] = busy
namespace["paused"] = threading.Event()
exec(
    "import threading\n"
    "import time\n"
    "import zenoh\n"
    "import tarnwick as tw\n"
    "from tarnwick.zenoh import Link, peer_config, _keys, _wire\n"
    "listen = [a.removeprefix('listen=') for a in sys.argv[1:] if not a.startswith('connect=')]\n"
    "connect = [a.removeprefix('connect=') for a in sys.argv[1:] if a.startswith('connect=')]\n"
    "session = zenoh.open(peer_config(listen=listen, connect=connect))\n"
    "def pump_until(link, predicate, timeout=10):\n"
    "    deadline = time.monotonic() + timeout\n"
    "    while not predicate():\n"
    "        link.pump()\n"
    "        if time.monotonic() > deadline:\n"
    "            raise TimeoutError('condition not reached')\n"
    "        time.sleep(0.01)\n"
    "def start_pumping(link, period=0.001):\n"
    "    def loop():\n"
    "        while True:\n"
    "            with busy:\n"
    "                if link._closed:\n"
    "                    return\n"
    "                if not paused.is_set():\n"
    "                    link.pump()\n"
    "            time.sleep(period)\n"
    "    threading.Thread(target=loop, daemon=True).start()\n",
    namespace,
)
print(json.dumps({"ok": True, "result": "ready"}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    namespace.pop("result", None)
    try:
        with busy:
            exec(request["code"], namespace)
        answer = {"ok": True, "result": namespace.get("result")}
    except Exception as e:  # reported to the test, which fails with it
        answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    print(json.dumps(answer, default=repr), flush=True)
