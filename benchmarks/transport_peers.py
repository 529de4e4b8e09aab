"""The transports users would pick instead of a link, each as a receiver (in a
child process) and a sender (in the benchmark's process): raw Zenoh,
ZeroMQ PUB/SUB and PUSH/PULL, Redis pub/sub and streams, MQTT QoS 0 and NATS.

A receiver's `run(checker)` feeds every payload it receives to the checker
until the checker says the round is over; a sender's `send_all` sends a
round as fast as the transport takes it, and `send_paced` one message a
period, stamped the moment before it goes. Each client is imported only by
the case that uses it, so a missing one skips that case alone.
"""

from __future__ import annotations

import asyncio
import threading
import time

from transport_common import payload

# A sender's pipeline depth where a client offers one (Redis): deep enough
# that the server's round trip is not what is measured.
PIPELINE = 100


class Receiver:
    """A child's end of one transport."""

    hello: dict = {}

    def run(self, checker) -> None:
        raise NotImplementedError

    def close(self) -> None:
        pass


class CalledBackReceiver(Receiver):
    """A receiver whose client calls back on a thread of its own: `run`
    waits until the callbacks have given the checker the whole round."""

    def __init__(self):
        self.checker = None
        self.done = threading.Event()

    def _take(self, data) -> None:
        checker = self.checker
        if checker is not None and checker.take(data):
            self.checker = None
            self.done.set()

    def run(self, checker) -> None:
        self.done.clear()
        self.checker = checker
        self.done.wait()


class Sender:
    """The benchmark's end of one transport."""

    # Whether the transport may lose messages: then the benchmark follows a
    # round with end markers until every receiver has answered.
    lossy = False

    def send_all(self, payloads: list[bytes]) -> None:
        raise NotImplementedError

    def send_one(self, data: bytes) -> None:
        raise NotImplementedError

    def send_paced(self, base: int, n: int, period: float) -> None:
        """Sends `n` messages one `period` apart, each stamped just before it
        goes (a late one is not made up by sending the next sooner)."""
        next_at = time.monotonic()
        for i in range(n):
            next_at += period
            self.send_one(payload(base + i, time.monotonic_ns()))
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def close(self) -> None:
        pass


# ---- raw Zenoh ---------------------------------------------------------------------


def zenoh_listen_config(port: int):
    from tarnwick.zenoh import peer_config

    return peer_config(listen=[f"tcp/127.0.0.1:{port}"])


class ZenohReceiver(Receiver):
    def __init__(self, spec: dict):
        import zenoh

        self.session = zenoh.open(zenoh_listen_config(spec["port"]))
        self.sub = self.session.declare_subscriber(spec["key"], zenoh.handlers.FifoChannel(1 << 12))

    def run(self, checker) -> None:
        recv, take = self.sub.recv, checker.take
        while not take(recv().payload.to_bytes()):
            pass

    def close(self) -> None:
        self.sub.undeclare()
        self.session.close()


class ZenohHandOverReceiver(ZenohReceiver):
    """Raw Zenoh taken as a receiver that waits on more than one channel
    must take it (a channel's `recv()` has no time-out): a helper thread
    blocks in `recv()` and hands each sample to the waiting thread through
    a lock, as a link's watcher hands it to a parked pump. Only latency is
    measured with it: what one more thread's wake-up adds."""

    def __init__(self, spec: dict):
        super().__init__(spec)
        self.armed = threading.Lock()
        self.armed.acquire()
        self.ready = threading.Lock()
        self.ready.acquire()
        self.held = None
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self) -> None:
        import zenoh

        recv = self.sub.recv
        while True:
            self.armed.acquire()
            try:
                self.held = recv()
            except zenoh.ZError:
                return  # undeclared at close
            self.ready.release()

    def run(self, checker) -> None:
        armed, ready, take = self.armed, self.ready, checker.take
        while True:
            armed.release()
            ready.acquire()
            if take(self.held.payload.to_bytes()):
                return


class ZenohSender(Sender):
    def __init__(self, session, key: str):
        import zenoh

        self.pub = session.declare_publisher(key, congestion_control=zenoh.CongestionControl.BLOCK)

    def send_all(self, payloads):
        put = self.pub.put
        for p in payloads:
            put(p)

    def send_one(self, data):
        self.pub.put(data)

    def close(self):
        self.pub.undeclare()


class ZenohShmSender(ZenohSender):
    """Puts each payload from a buffer of Zenoh's shared memory, into which
    it is copied once: what a producer of camera frames would do."""

    def __init__(self, session, key: str):
        super().__init__(session, key)
        self.provider = None
        self.capacity = 0

    def _buffer(self, data: bytes):
        import zenoh.shm as shm

        if len(data) * 4 > self.capacity:
            self.capacity = max(len(data) * 8, 1 << 20)
            self.provider = shm.ShmProvider.default_backend(self.capacity)
        buf = self.provider.alloc(len(data), shm.BlockOn(shm.GarbageCollect()))
        buf[0 : len(data)] = data
        return buf

    def send_all(self, payloads):
        put = self.pub.put
        for p in payloads:
            put(self._buffer(p))

    def send_one(self, data):
        self.pub.put(self._buffer(data))


# ---- ZeroMQ ------------------------------------------------------------------------


class ZmqReceiver(Receiver):
    def __init__(self, spec: dict):
        import zmq

        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.SUB if spec["pattern"] == "pubsub" else zmq.PULL)
        # No high-water mark: PUB drops what passes it, and the check would
        # report the transport's own drops as losses of the benchmark.
        self.sock.setsockopt(zmq.RCVHWM, 0)
        if spec["pattern"] == "pubsub":
            self.sock.setsockopt(zmq.SUBSCRIBE, b"")
        port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.hello = {"address": f"tcp://127.0.0.1:{port}"}

    def run(self, checker) -> None:
        recv, take = self.sock.recv, checker.take
        while not take(recv()):
            pass

    def close(self) -> None:
        self.sock.close(linger=0)
        self.ctx.term()


class ZmqSender(Sender):
    def __init__(self, pattern: str, address: str):
        import zmq

        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.PUB if pattern == "pubsub" else zmq.PUSH)
        self.sock.setsockopt(zmq.SNDHWM, 0 if pattern == "pubsub" else 1000)
        self.sock.connect(address)
        self.lossy = pattern == "pubsub"

    def send_all(self, payloads):
        send = self.sock.send
        for p in payloads:
            send(p)

    def send_one(self, data):
        self.sock.send(data)

    def close(self):
        self.sock.close(linger=1000)
        self.ctx.term()


# ---- Redis -------------------------------------------------------------------------

REDIS_CHANNEL = "bench"
REDIS_STREAM = "bench-stream"


class RedisPubSubReceiver(Receiver):
    def __init__(self, spec: dict):
        import redis

        self.client = redis.Redis(host="127.0.0.1", port=spec["port"])
        self.pubsub = self.client.pubsub(ignore_subscribe_messages=True)
        self.pubsub.subscribe(REDIS_CHANNEL)

    def run(self, checker) -> None:
        take = checker.take
        for message in self.pubsub.listen():
            if message["type"] == "message" and take(message["data"]):
                return

    def close(self) -> None:
        self.pubsub.close()
        self.client.close()


class RedisStreamReceiver(Receiver):
    def __init__(self, spec: dict):
        import redis

        self.client = redis.Redis(host="127.0.0.1", port=spec["port"])
        self.client.delete(REDIS_STREAM)
        self.last = "0-0"

    def run(self, checker) -> None:
        take, xread = checker.take, self.client.xread
        while True:
            for _, entries in xread({REDIS_STREAM: self.last}, count=1000, block=0):
                for entry_id, fields in entries:
                    self.last = entry_id
                    if take(fields[b"p"]):
                        return

    def close(self) -> None:
        self.client.close()


class RedisSender(Sender):
    lossy = True  # a subscriber's connection can be cut when it falls behind

    def __init__(self, port: int, streams: bool):
        import redis

        self.client = redis.Redis(host="127.0.0.1", port=port)
        self.streams = streams

    def _put(self, pipe, data):
        if self.streams:
            pipe.xadd(REDIS_STREAM, {"p": data}, maxlen=1_000_000, approximate=True)
        else:
            pipe.publish(REDIS_CHANNEL, data)

    def send_all(self, payloads):
        for at in range(0, len(payloads), PIPELINE):
            pipe = self.client.pipeline(transaction=False)
            for p in payloads[at : at + PIPELINE]:
                self._put(pipe, p)
            pipe.execute()

    def send_one(self, data):
        self._put(self.client, data)

    def close(self):
        self.client.close()


# ---- MQTT --------------------------------------------------------------------------

MQTT_TOPIC = "bench/data"


def _mqtt_client(port: int, name: str):
    import paho.mqtt.client as mqtt

    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=name)
    client.connect("127.0.0.1", port)
    client.loop_start()
    return client


class MqttReceiver(CalledBackReceiver):
    def __init__(self, spec: dict):
        super().__init__()
        self.client = _mqtt_client(spec["port"], f"bench-rx-{spec['index']}")
        self.client.on_message = self._message
        self.client.subscribe(MQTT_TOPIC, qos=0)

    def _message(self, _client, _userdata, message) -> None:
        self._take(message.payload)

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


class MqttSender(Sender):
    lossy = True

    def __init__(self, port: int):
        self.client = _mqtt_client(port, "bench-tx")

    def send_all(self, payloads):
        publish = self.client.publish
        for p in payloads:
            publish(MQTT_TOPIC, p, qos=0)

    def send_one(self, data):
        self.client.publish(MQTT_TOPIC, data, qos=0)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ---- NATS --------------------------------------------------------------------------

NATS_SUBJECT = "bench.data"


class _Loop:
    """An asyncio loop on a thread of its own: the NATS client is asyncio's."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coroutine, timeout: float = 600):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class NatsReceiver(CalledBackReceiver):
    def __init__(self, spec: dict):
        super().__init__()
        self.loop = _Loop()
        self.loop.call(self._connect(spec["port"]))

    async def _connect(self, port):
        import nats

        self.nc = await nats.connect(f"nats://127.0.0.1:{port}")
        await self.nc.subscribe(NATS_SUBJECT, cb=self._message)
        await self.nc.flush()

    async def _message(self, message) -> None:
        self._take(message.data)

    def close(self) -> None:
        self.loop.call(self.nc.close())
        self.loop.stop()


class NatsSender(Sender):
    lossy = True  # the server cuts a consumer that falls too far behind

    def __init__(self, port: int):
        self.loop = _Loop()
        self.loop.call(self._connect(port))

    async def _connect(self, port):
        import nats

        self.nc = await nats.connect(f"nats://127.0.0.1:{port}")

    async def _send_all(self, payloads):
        publish = self.nc.publish
        for p in payloads:
            await publish(NATS_SUBJECT, p)
        await self.nc.flush()

    def send_all(self, payloads):
        self.loop.call(self._send_all(payloads))

    async def _send_one(self, data):
        await self.nc.publish(NATS_SUBJECT, data)

    def send_one(self, data):
        self.loop.call(self._send_one(data))

    async def _paced(self, base, n, period):
        next_at = time.monotonic()
        for i in range(n):
            next_at += period
            # No flush: a flush is a round trip to the server; the client's
            # own flusher writes the message at once.
            await self.nc.publish(NATS_SUBJECT, payload(base + i, time.monotonic_ns()))
            pause = next_at - time.monotonic()
            if pause > 0:
                await asyncio.sleep(pause)

    def send_paced(self, base, n, period):
        # Stamped and sent on the client's own loop: a hop between threads
        # per message is not the transport's cost.
        self.loop.call(self._paced(base, n, period))

    def close(self):
        self.loop.call(self.nc.close())
        self.loop.stop()


RECEIVERS = {
    "zenoh": ZenohReceiver,
    "zenoh-handover": ZenohHandOverReceiver,
    "zmq": ZmqReceiver,
    "redis-pubsub": RedisPubSubReceiver,
    "redis-stream": RedisStreamReceiver,
    "mqtt": MqttReceiver,
    "nats": NatsReceiver,
}
