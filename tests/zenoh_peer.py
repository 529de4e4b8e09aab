"""A Zenoh peer for the link tests, run as a child process.

It opens a session listening on the endpoint given as its first argument
(scouting off), then runs each line of JSON it reads, {"code": text}, in one
namespace and answers one line of JSON: {"ok": true, "result": <the value
the code left in `result`>} or {"ok": false, "error": text}.
"""

import json
import sys

namespace: dict = {}
namespace["sys"] = sys
exec(
    "import time\n"
    "import zenoh\n"
    "import tarnwick as tw\n"
    "from tarnwick.zenoh import Link, peer_config, _keys, _wire\n"
    "session = zenoh.open(peer_config(listen=sys.argv[1:]))\n",
    namespace,
)
print(json.dumps({"ok": True, "result": "ready"}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    namespace.pop("result", None)
    try:
        exec(request["code"], namespace)
        answer = {"ok": True, "result": namespace.get("result")}
    except Exception as e:  # reported to the test, which fails with it
        answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    print(json.dumps(answer, default=repr), flush=True)
