"""The serving side of remote queries: what a link's pump answers, and how
much of the pump it may take.

A link serving a `Graph` declares a queryable on
``{prefix}/peer/{link}/graph/{method}``; one serving a `PubSubRuntime` or a
`DataStreamProcessor` declares ``{prefix}/peer/{link}/sql``. Queries are
answered by `Link.pump()`, on the caller's thread, like everything else the
link does, so whatever a query costs, the caller's loop waits for it. Hence
the bounds:

- A pump takes in what arrived, for at most `INTAKE_S`, each query into the
  queue of the querier that sent it (the Zenoh session named by the query's
  source info; queries without one share a queue). A query whose payload
  is longer than `MAX_QUERY_BYTES`, or that finds its querier's queue full
  (`PEER_QUEUE`), too many queriers waiting (`MAX_QUERIERS`) or the waiting
  payloads at `MAX_QUEUED_BYTES`, is answered at once with an error,
  without being parsed.
- Then it answers from the queues in turn, one query per querier, for at
  most `query_budget` seconds, and over many pumps for at most
  `QUERY_SHARE` of the time: a pump that spent more leaves the queues to
  the pumps after it until that is repaid.
- A query is never left half done for a later pump: a store that changes
  between pumps would make its rows differ from a local query's. So a
  served SQL query must finish, its reply built, within the smaller of
  `time_limit` and the budget; one that is stopped before that because the
  pump's budget ran out (it was not the pump's first) is put back at the
  head of its queue and runs first, with the whole budget, in a later pump.
  One that runs out of the whole budget, where the budget and not
  `time_limit` is its limit, gets `BUDGET_TRIES` such pumps before it is
  refused: on a busy machine a cheap query is sometimes preempted past
  the budget, and the share keeps the retries within the loop's bounds.
- A pump that waits for something to arrive is parked: the watcher that
  takes a query then stands in for it and answers on its own thread
  (`stand_in`), with the same queues and budget. The loop cannot run its
  own calls on the store meanwhile, since the pump it is in returns only
  after the stand-in is done, so none of them finds the store borrowed
  by a served query; and the query is answered with one wake-up, not two.
- Graph queries are answered off the pump altogether (`_reads`), with the
  same rules: a graph call holds the interpreter lock for its whole run, so
  it never meets one of the loop's half done.
- Rows are counted as the store makes them, and SQLite's length limit is
  the reply bound while a served query runs, so no reply, and no single
  value, past `max_reply_bytes` is ever made.
"""

from __future__ import annotations

import threading
import time
from collections import OrderedDict, deque

import zenoh

from tarnwick.zenoh import _codec, _keys, _wait

# A runaway query must not hold the serving loop for long.
DEFAULT_SQL_TIME_LIMIT = 3.0
DEFAULT_MAX_REPLY_BYTES = 16 << 20
# What one pump spends on queries at most, in seconds: a few milliseconds
# serve the queries a person or a dashboard sends on a loaded machine,
# and the share below keeps a flood from taking more of the loop.
DEFAULT_QUERY_BUDGET = 0.005
# The share of the loop's time that queries may take over many pumps: a
# pump that overspent leaves the next ones alone until it is repaid.
QUERY_SHARE = 0.25
# Queries waiting per querier; the next one is answered "busy".
PEER_QUEUE = 8
MAX_QUERIERS = 64
# Query payloads longer than this are refused unread, and the payloads of
# every waiting query together stay under MAX_QUEUED_BYTES.
MAX_QUERY_BYTES = 1 << 20
MAX_QUEUED_BYTES = 16 << 20
# Queries a pump takes off one Zenoh channel at most, and for how long at
# most; the rest wait there (as many as CHANNEL, each with its payload).
INTAKE_PER_PUMP = 256
CHANNEL = 64
INTAKE_S = 0.25e-3
# Pumps with the whole budget a query gets before it is stopped for good.
BUDGET_TRIES = 3
# The error a query gets when its querier already has a full queue.
BUSY = "busy"

# Stand-ins answer one at a time in a process: a fleet query reaches every
# cell of a process at once, and queries that ran side by side, sharing the
# processors and handing the interpreter lock around, each took many times
# their own time and were stopped at the budget. One that is stopped all
# the same (the machine is busy) runs again on the loop's own pump, which
# stops it for good only if it runs out of the whole budget there too.
_STANDING_IN = threading.Lock()

# The querier of a query whose session did not name itself.
_ANONYMOUS = ""


def _positive_seconds(value, name: str) -> float:
    if (
        isinstance(value, bool)
        or not isinstance(value, (int, float))
        or not value > 0
        or value == float("inf")
    ):
        raise ValueError(f"{name} must be a positive, finite number of seconds")
    return float(value)


class _Stopped(Exception):
    """A query whose pump ran out of budget before its own limit came."""


class Server:
    """The queryables of one link, the queue of each querier, and what
    answers them."""

    def __init__(self, link):
        self._link = link
        self.graph = None
        self.store = None
        self.time_limit = DEFAULT_SQL_TIME_LIMIT
        self.max_reply_bytes = DEFAULT_MAX_REPLY_BYTES
        self.query_budget = DEFAULT_QUERY_BUDGET
        self.queryables: list = []
        # The helper of each queryable, for a pump that waits; None until then.
        self.watchers: list[_wait.Watcher | None] = []
        # Querier -> its waiting (kind, query, payload size), in turn order.
        self.queues: OrderedDict[str, deque] = OrderedDict()
        self.answered = 0
        self.refused_busy = 0
        self._queued_bytes = 0
        # Seconds of query work this link may still spend, and when it last pumped.
        self._credit = DEFAULT_QUERY_BUDGET
        self._last_pump: float | None = None
        # Held by a stand-in while it answers, and by the pump to park and
        # to unpark; `parked` is the parked pump's budget, or None.
        self.lock = threading.Lock()
        self.parked: int | None = None
        # The query being answered, and how many pumps' whole budgets the
        # query at the head of each queue ran out of, by the query's id.
        self._current = None
        self._budget_stops: dict[int, int] = {}

    # ---- set-up --------------------------------------------------------------

    def serve_graph(self, graph, max_reply_bytes, query_budget) -> str:
        if self.graph is not None:
            raise ValueError("link already serves a graph")
        reply_limit = self._reply_limit(max_reply_bytes)
        budget = self._budget(query_budget)
        key = _codec.graph_key(self._link.prefix, self._link._link_chunk, "*")
        self.queryables.append(("graph", self._declare(key)))
        self.graph = graph
        self.max_reply_bytes, self.query_budget = reply_limit, budget
        return key

    def serve_sql(self, store, time_limit, max_reply_bytes, query_budget) -> str:
        if self.store is not None:
            raise ValueError("link already serves a stream store")
        limit = (
            self.time_limit if time_limit is None else _positive_seconds(time_limit, "time_limit")
        )
        reply_limit = self._reply_limit(max_reply_bytes)
        budget = self._budget(query_budget)
        key = _codec.sql_key(self._link.prefix, self._link._link_chunk)
        self.queryables.append(("sql", self._declare(key)))
        self.store = store
        self.time_limit, self.max_reply_bytes, self.query_budget = limit, reply_limit, budget
        return key

    def _reply_limit(self, max_reply_bytes) -> int:
        if max_reply_bytes is None:
            return self.max_reply_bytes
        if (
            isinstance(max_reply_bytes, bool)
            or not isinstance(max_reply_bytes, int)
            or max_reply_bytes <= 0
        ):
            raise ValueError("max_reply_bytes must be a positive integer")
        return max_reply_bytes

    def _budget(self, query_budget) -> float:
        if query_budget is None:
            return self.query_budget
        return _positive_seconds(query_budget, "query_budget")

    def _declare(self, key: str):
        # Also on the keys that name the caller after the call.
        queryable = self._link.session.declare_queryable(
            key + "/**", zenoh.handlers.FifoChannel(CHANNEL), complete=True
        )
        self.watchers.append(None)
        return queryable

    def watch(self, waiting: _wait.Waiting) -> None:
        for i, (_, queryable) in enumerate(self.queryables):
            if self.watchers[i] is None:
                self.watchers[i] = waiting.watcher(
                    queryable.handler, lambda: self._stand_in(waiting)
                )

    def park(self, budget: int | None) -> None:
        """Lets watchers answer in the pump's place (`budget`), or, with
        None, waits until a stand-in is done and lets none start."""
        with self.lock:
            self.parked = budget

    def _stand_in(self, waiting: _wait.Waiting) -> bool:
        with self.lock:
            if self.parked is None:
                return False
            with _STANDING_IN:
                self.pump(self.parked, standing_in=True)
            if self.queues:
                # Left for the pump, which rests first if it must.
                waiting.nudge()
            return True

    # ---- pumping -------------------------------------------------------------

    def pump(self, budget: int, standing_in: bool = False) -> int:
        """Takes in what arrived, then answers at most `budget` queries
        within the query budget; returns how many it answered. A stand-in
        (`standing_in`) leaves a query it ran out of budget for to the
        pump, as a pump does one that was not its first."""
        started = time.monotonic()
        if self._last_pump is not None:
            earned = (started - self._last_pump) * QUERY_SHARE
            self._credit = min(self.query_budget, self._credit + earned)
        self._last_pump = started
        # Taking in has a slice of its own in every pump, so that a flood is
        # answered "busy" at the pace the pump can afford; the rest waits in
        # Zenoh's channel.
        intake_until = started + min(self.query_budget / 2, INTAKE_S)
        for (kind, queryable), watcher in zip(self.queryables, self.watchers, strict=True):
            _wait.drain(
                watcher,
                queryable.try_recv,
                lambda queries, kind=kind: self._take(kind, queries, intake_until),
                INTAKE_PER_PUMP,
            )
        if self._credit <= 0 or not self.queues:
            return 0
        started = time.monotonic()
        deadline = started + self.query_budget
        answered = 0
        queues = self.queues
        while queues and answered < budget:
            now = time.monotonic()
            if now >= deadline:
                break
            querier, queue = next(iter(queues.items()))
            kind, query, size = queue[0]
            try:
                # The first query of a pump has the whole budget, whatever
                # taking in the others cost.
                self._answer(kind, query, now, deadline if answered or standing_in else None)
            except _Stopped:
                # Runs first in the next pump, with the whole budget.
                break
            queue.popleft()
            self._budget_stops.pop(id(query), None)
            query.drop()
            self._queued_bytes -= size
            answered += 1
            if queue:
                queues.move_to_end(querier)
            else:
                del queues[querier]
        self.answered += answered
        self._credit -= time.monotonic() - started
        return answered

    def resting(self) -> float:
        """Seconds until a pump may answer again (0 when it may now)."""
        return max(0.0, -self._credit / QUERY_SHARE)

    def take_in(self, kind: str, query) -> None:
        """Queues a query received by other means than the pump's intake."""
        self._enqueue(kind, query)

    def _take(self, kind: str, queries, until: float) -> int:
        taken = 0
        for query in queries:
            taken += 1
            self._enqueue(kind, query)
            if time.monotonic() >= until:
                break  # the rest stay in the channel for a later pump
        return taken

    def _enqueue(self, kind: str, query) -> None:
        payload = query.payload
        size = 0 if payload is None else len(payload)
        if size > MAX_QUERY_BYTES:
            self._refuse(
                query,
                ValueError(
                    f"query of {size} bytes is larger than the limit of {MAX_QUERY_BYTES} bytes"
                ),
            )
            return
        querier = _querier(query)
        queue = self.queues.get(querier)
        if queue is None and len(self.queues) < MAX_QUERIERS:
            queue = self.queues[querier] = deque()
        if (
            queue is None
            or len(queue) >= PEER_QUEUE
            or self._queued_bytes + size > MAX_QUEUED_BYTES
        ):
            self.refused_busy += 1
            self._refuse(query, RuntimeError(BUSY))
            return
        queue.append((kind, query, size))
        self._queued_bytes += size

    def _refuse(self, query, error: Exception) -> None:
        with query:
            _send(query.reply_err, _codec.error_payload(self._link.link_id, error))

    def _answer(self, kind: str, query, started: float, deadline: float | None) -> None:
        """Replies to one query; raises _Stopped, replying nothing, when the
        pump's `deadline` came before the query's own limit (None: it has
        the whole budget)."""
        prefix, chunk = self._link.prefix, self._link._link_chunk
        security = self._link._security
        named = ""
        try:
            # The caller named in the key is one Zenoh's access control let through.
            asked, named, caller = security.caller(str(query.key_expr))
            security.check_query(caller, "sql" if kind == "sql" else asked.rsplit("/", 1)[1])
            if kind == "sql":
                # A reply names this peer's own key: the query's may be a pattern of peers.
                key = _codec.sql_key(prefix, chunk)
                self._current = query
                data = self._sql(_request(query, "sql"), started, deadline)
            else:
                method = asked.rsplit("/", 1)[1]
                key = _codec.graph_key(prefix, chunk, method)
                data = self._graph(method, _request(query, method))
        except _Stopped:
            raise
        except Exception as e:  # every local error goes back to the caller
            _send(query.reply_err, _codec.error_payload(self._link.link_id, e))
            return
        _send(query.reply, key + named, data)

    def _retry_budget(self) -> bool:
        """Whether the query being answered, stopped at the whole budget,
        runs again in a later pump rather than being refused."""
        if self.query_budget >= self.time_limit:
            return False  # the caller's own limit stopped it
        key = id(self._current)
        stops = self._budget_stops.get(key, 0) + 1
        if stops >= BUDGET_TRIES:
            self._budget_stops.pop(key, None)
            return False
        self._budget_stops[key] = stops
        return True

    def _graph(self, method: str, request: dict) -> bytes:
        if method not in _codec.GRAPH_METHODS:
            raise ValueError(f"unknown graph method {method!r}")
        prefix = self._link.prefix
        call = getattr(self.graph, method)
        try:
            if method in _codec.ROUTE_METHODS:
                (key,) = _codec._fields(request, ("route",))
                route = _keys.key_route(_codec._text(key), prefix)
            else:
                _codec._fields(request, ())
        except (TypeError, ValueError) as e:
            raise ValueError(f"malformed {method} query: {e}") from None
        value = call(route) if method in _codec.ROUTE_METHODS else call()
        return _codec.encode_reply(
            _codec.encode_graph_answer(method, value, prefix), self.max_reply_bytes
        )

    def _sql(self, request: dict, started: float, deadline: float | None) -> bytes:
        try:
            sql, parameters = _codec._fields(request, ("sql", "parameters"))
            if isinstance(parameters, dict):
                parameters = {k: _codec.decode_cell(v) for k, v in parameters.items()}
            elif parameters is None:
                parameters = {}
        except (TypeError, ValueError) as e:
            raise ValueError(f"malformed sql query: {e}") from None
        limit = min(self.time_limit, self.query_budget)
        # Less than the whole limit is left of this pump's budget: a stop
        # then is the pump's, not the query's.
        short = deadline is not None and deadline - started < limit
        ends = deadline if short else started + limit
        message = f"SQL query stopped: it ran longer than {limit:g} s"

        def stop():
            return _Stopped() if short or self._retry_budget() else TimeoutError(message)

        def check() -> None:
            if time.monotonic() >= ends:
                raise stop()

        try:
            rows = self.store._query_within(
                sql, parameters, max(ends - time.monotonic(), 1e-6), self.max_reply_bytes
            )
        except TimeoutError:
            raise stop() from None
        check()
        return _codec.encode_reply(
            [_codec.encode_row(row) for row in rows], self.max_reply_bytes, check
        )

    def close(self) -> None:
        # After a stand-in that answers, and before any other.
        with self.lock:
            self.parked = None
            for queue in self.queues.values():
                for _, query, _ in queue:
                    query.drop()
            self.queues.clear()
            self._budget_stops.clear()
            self._queued_bytes = 0
        for _, queryable in self.queryables:
            try:
                queryable.undeclare()
            except zenoh.ZError:
                pass
        self.queryables.clear()
        self.watchers.clear()


def _send(reply, *args) -> None:
    # A querier that went away, or a reply its key does not accept, is that
    # querier's loss: the loop that pumps goes on.
    try:
        reply(*args)
    except zenoh.ZError:
        pass


def _querier(query) -> str:
    """Who sent a query, as its session names itself."""
    info = query.source_info
    if info is None:
        return _ANONYMOUS
    return str(info.source_id.zid)


def _request(query, what: str) -> dict:
    """A query's arguments; a ValueError naming the call for anything that
    is not a JSON object."""
    payload = query.payload
    if payload is None:
        return {}
    try:
        request = _codec.loads(payload.to_bytes())
    except ValueError as e:
        raise ValueError(f"malformed {what} query: {e}") from None
    if not isinstance(request, dict):
        raise ValueError(f"malformed {what} query: its payload must be a JSON object of arguments")
    return request
