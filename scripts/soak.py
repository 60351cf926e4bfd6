#!/usr/bin/python3
"""Soak run of VekOpcServer's Modbus TCP gateway and MQTT publisher against vek-devsim (called by
scripts/soak).

The plant (tests/fixtures/plant-soak.json): two Net devices (one behind a redirect), a serial device
and a LAN device; the server's configuration is tests/fixtures/soak-plant.xml. The server publishes
to a mosquitto broker of the soak's own. Eight Modbus clients each own one writable variable per
device and write distinct values (a counter) to them in turn, reading them back now and then, and
every few writes also try to write a device's read-only variable; an MQTT writer writes the same
variables through the broker with values from MQTT_BASE up, one write per variable waiting for its
result at a time. Meanwhile a fault schedule cycles: datagram loss and duplication between the
server and the login/data servers, each kind of device silent for a while, bad frame checks and
reply loss on the direct links, a Net and a LAN device refusing every write for a while, a Net
device's logins refused at the login server, the server stopped by SIGTERM amid the write streams
and started again, a broker restart (long enough for the MQTT writer to publish while the server is
still backing off) and restarts of the plant. When the faults have ended the MQTT
writer stops once its writes are answered, every Modbus client writes each of its variables until
the write is acknowledged, the clients stop and the devices settle; then the checks run:

  1. every written variable holds the last value a client wrote with an acknowledged write (a write
     answered without exception), read back through the gateway and at the device (devsim "get"),
     and every acknowledged write reached its device (taken, or refused by a refusing device, which
     the server logs) or was named in the server's log as not sent before a stop, every MQTT write
     answered {"ok": true} was taken by its device, none after a later one of the same writer and
     variable (devsim "writes", collected from every plant);
  2. no process crashed, and the server ended with status 0 whenever SIGTERM stopped it;
  3. the server's VmRSS and open descriptors did not grow beyond what they were after the first
     minute (RSS + max(10 %, 4 MiB), descriptors + 4);
  4. loginfo.txt in the server's program folder stayed under 1 MiB;
  5. every write to a read-only variable was refused by the gateway (exception 2, or exception 6
     while the server stopped) and none reached a device;
  6. the server published readable value messages for every variable, each one's last message good,
     and good values of every device after the faults ended;
  7. after each broker restart the server said "online" again and MQTT writes were answered ok, and
     every write published while the server was still away was answered; the last status is
     "online";
  8. devices refused writes, and no value a device refused (and never took) was ever published over
     MQTT.

Exit status: 0 when every check passed, 1 when one failed, 2 when the soak itself could not run.
"""

import argparse
import json
import logging
import os
import pwd
import queue
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import re
import time
from collections import Counter
from dataclasses import dataclass, field

import paho.mqtt.client as mqtt
from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ConnectionException, ModbusException
from pymodbus.pdu import ExceptionResponse
from pymodbus.register_read_message import ReadHoldingRegistersRequest
from pymodbus.register_write_message import WriteMultipleRegistersRequest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLANT = os.path.join(ROOT, "tests/fixtures/plant-soak.json")
CONFIG = os.path.join(ROOT, "tests/fixtures/soak-plant.xml")

CLIENTS = 8
WRITE_PAUSE = (0.1, 0.3)  # seconds between a client's writes
READBACK_EVERY = 4  # a client reads its variables back after this many writes
MODBUS_TIMEOUT = 3.0
BUSY = 6  # Modbus exception "server device busy": the device is not communicating
QUIET_BEFORE_CHECKS = 30  # seconds at the end of the run without faults
FINAL_ROUND_LIMIT = 60  # seconds the clients get to have one acknowledged write per variable
SETTLE = 12  # seconds between stopping the clients and the checks
SETTLE_LIMIT = 60  # more seconds to wait for every device to communicate again
RSS_TOLERANCE = (0.10, 4 * 1024)  # fraction, KiB: whichever is larger
FD_TOLERANCE = 4
LOGINFO_LIMIT = 1024 * 1024
CLOCK_VAR = 9  # every soak device's read-only variable counting seconds
READONLY_EVERY = 3  # a client tries to write a read-only variable after this many writes
ILLEGAL_ADDRESS = 2  # Modbus exception: the gateway refuses a write to a read-only variable

MOSQUITTO = "/usr/sbin/mosquitto"
MQTT_PREFIX = "vek/soak"
MQTT_BASE = 10000000  # the MQTT writer's values start here, above every Modbus client's; exact as float32
MQTT_RESULT_TIMEOUT = 45  # s: the server gives a queued write 30 s, reconnects after a broker restart take more
BROKER_DOWN = 8  # s: the server, backing off 1, 2, 4, 8 s, is back about 7 s after the broker, the writer within 1 s


class SoakError(Exception):
    """The soak cannot go on (setup failed, a process would not start)."""


def log(start, text):
    print(f"[{time.monotonic() - start:7.1f}s] {text}", flush=True)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exit_text(status):
    if isinstance(status, int):
        return f"killed by signal {-status}" if status < 0 else f"exit status {status}"
    return status


def stop(proc, seconds):
    """SIGTERM and wait: the exit status, or a text when it had to be killed."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return f"did not end within {seconds} s of SIGTERM"


SERVER_RESTART_STEP = "server stopped by SIGTERM"
UNSENT_LINE = re.compile(r"NetClient:(\d+)(?:\(.*\))?:Error:(\d+) writes not sent before the stop")


def unsent_writes(path):
    """Per device serial, the writes a server's log names as not sent before its stop."""
    unsent = Counter()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = UNSENT_LINE.search(line)
            if match:
                unsent[match.group(1)] += int(match.group(2))
    return unsent


def check_udp_port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            raise SoakError(f"UDP port {port} of the soak plant is in use ({e}); is another soak running?")


# --- the plant -----------------------------------------------------------------------------------


@dataclass
class Var:
    project: int  # the server's project index (Net, then serial, then LAN projects)
    device: str  # display name
    serial: str
    var_id: int  # the plant's IDs run 1, 2, ...: position var_id - 1 in the server's IO server
    name: str
    is_float: bool
    attempts: list = field(default_factory=list)  # (time, value, outcome)
    last_acked: object = None
    last_acked_at: float = 0.0
    final_acked: bool = False

    @property
    def address(self):  # 0-based holding register
        return 2000 * self.project + 2 * (self.var_id - 1)

    @property
    def label(self):
        return f"{self.device}.{self.name} (register {self.address + 1})"

    def words(self, value):
        raw = struct.unpack("<I", struct.pack("<f", value))[0] if self.is_float else value & 0xFFFFFFFF
        return [raw & 0xFFFF, raw >> 16]

    def decode(self, words):
        raw = words[0] | (words[1] << 16)
        if self.is_float:
            return struct.unpack("<f", struct.pack("<I", raw))[0]
        return raw - (1 << 32) if raw & 0x80000000 else raw


def make_var(project, device, var_id):
    variable = device["ioClients"][0]["variables"][var_id - 1]
    return Var(project, device["ioClients"][0]["name"], device["serial"], var_id, variable["name"],
               variable.get("type", 2) == 3)


def load_plant():
    """Devices in project order, the variables each client owns (variable k + 1 of every device) and
    the read-only clock variables of the devices."""
    with open(PLANT, encoding="utf-8") as f:
        plant = json.load(f)
    order = {"net": 0, "serial": 1, "lan": 2}
    devices = sorted(plant["devices"], key=lambda d: order[d.get("link", "net")])  # stable: file order
    owned = [[] for _ in range(CLIENTS)]
    readonly = []
    for project, d in enumerate(devices):
        variables = d["ioClients"][0]["variables"]
        for k in range(CLIENTS):
            v = variables[k]
            writable = v.get("rw", True) and not v.get("readonly") and not v.get("hidden")
            if not writable or "change" in v or v["id"] != k + 1 or v.get("type", 2) == 1:
                raise SoakError(f"plant-soak.json: {d['serial']} variable {k + 1}: the soak needs variables 1 "
                                f"to {CLIENTS} writable, int or float, with no change")
            owned[k].append(make_var(project, d, k + 1))
        clock = variables[CLOCK_VAR - 1]
        if clock["id"] != CLOCK_VAR or not clock.get("readonly") or clock.get("change", {}) != {
                "kind": "ramp", "step": 1, "periodMs": 1000, "min": 0, "max": 1000000}:
            raise SoakError(f"plant-soak.json: {d['serial']} variable {CLOCK_VAR} must be read-only and count "
                            f"seconds")
        readonly.append(make_var(project, d, CLOCK_VAR))
    return plant, devices, owned, readonly


class DevSim:
    """vek-devsim with its control channel (one JSON line in, one out)."""

    def __init__(self, binary, work):
        self.binary, self.work = binary, work
        self.proc = None
        self.lines = None
        self.lock = threading.Lock()
        self.generation = 0
        self.link = os.path.join(work, "COM1")

    def start(self):
        self.generation += 1
        stderr = open(os.path.join(self.work, f"devsim-{self.generation}.err"), "w")
        self.proc = subprocess.Popen([self.binary, PLANT, "--seed", str(7 + self.generation)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     text=True, bufsize=1, start_new_session=True)
        stderr.close()
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        endpoints = self._next_line(10)
        if endpoints is None:
            raise SoakError(f"vek-devsim did not start (exit {self.proc.poll()}), see devsim-{self.generation}.err")
        serial = json.loads(endpoints)["serial"]
        if len(serial) != 1:
            raise SoakError("the soak plant must have one serial device")
        # The server opens COM1 through this link on every connection attempt.
        pending = self.link + ".new"
        os.symlink(next(iter(serial.values())), pending)
        os.replace(pending, self.link)
        return endpoints

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line.strip())
        lines.put(None)

    def _next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def control(self, command):
        with self.lock:
            self.proc.stdin.write(json.dumps(command) + "\n")
            self.proc.stdin.flush()
            line = self._next_line(10)
        if line is None:
            raise SoakError(f"vek-devsim did not answer {command}")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise SoakError(f"vek-devsim refused {command}: {answer.get('error')}")
        return answer

    def stop(self):
        return stop(self.proc, 10)


# --- the Modbus clients --------------------------------------------------------------------------


def modbus_call(client, request, check):
    """Runs one request: ("ack", response), ("exception", code) or ("noanswer", text).

    An answer counts only when it belongs to the request (same transaction and function) and, for
    a normal answer, check(response) holds; anything else closes the connection, so that a late
    answer cannot be taken for the next request's."""
    try:
        response = client.execute(request)
    except (ConnectionException, ModbusException, OSError) as e:
        client.close()
        return "noanswer", str(e)
    same = getattr(response, "transaction_id", None) == request.transaction_id
    if isinstance(response, ExceptionResponse) and same and response.original_code == request.function_code:
        return "exception", response.exception_code
    if not response.isError() and same and response.function_code == request.function_code and check(response):
        return "ack", response
    client.close()
    return "noanswer", f"unexpected answer {response!r}"


def read_var(client, var):
    outcome, detail = modbus_call(client, ReadHoldingRegistersRequest(var.address, 2, unit=1),
                                  lambda r: len(r.registers) == 2)
    return (outcome, var.decode(detail.registers)) if outcome == "ack" else (outcome, detail)


class Tally:
    """Counts of request outcomes per (operation, device, outcome), for the current step and in all."""

    def __init__(self):
        self.lock = threading.Lock()
        self.step = {}
        self.total = {}

    def add(self, op, device, outcome):
        key = (op, device, outcome)
        with self.lock:
            self.step[key] = self.step.get(key, 0) + 1
            self.total[key] = self.total.get(key, 0) + 1

    def take_step(self):
        with self.lock:
            step, self.step = self.step, {}
        return step


def outcome_name(outcome, detail):
    if outcome == "exception":
        return "busy" if detail == BUSY else f"exception {detail}"
    return outcome


class SoakClient(threading.Thread):
    """One Modbus client: writes its variables in turn with distinct values, reads them back, and now
    and then tries to write a read-only variable."""

    def __init__(self, number, variables, readonly, port, tally, stop, final, start):
        super().__init__(name=f"client{number}", daemon=True)
        self.number, self.variables, self.readonly, self.port, self.tally = number, variables, readonly, port, tally
        self.stop, self.final, self.start_time = stop, final, start
        self.counter = 0
        self.random = random.Random(number)
        self.error = None
        self.readback_mismatches = 0

    def next_value(self, var):
        self.counter += 1
        value = (self.number + 1) * 100000 + self.counter  # distinct and exact as a float32
        return float(value) if var.is_float else value

    def run(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=MODBUS_TIMEOUT, retries=0)
        try:
            turn = 0
            while not self.stop.is_set():
                final = self.final.is_set()
                todo = [v for v in self.variables if not (final and v.final_acked)]
                if not todo:
                    break
                var = todo[turn % len(todo)]
                turn += 1
                self.write(client, var, final)
                if turn % READONLY_EVERY == 0:
                    self.write(client, self.readonly[(turn // READONLY_EVERY) % len(self.readonly)], final)
                if turn % READBACK_EVERY == 0:
                    self.read_back(client)
                self.stop.wait(self.random.uniform(*WRITE_PAUSE))
        except Exception as e:  # a fault of the soak itself: reported, the run fails
            self.error = f"{type(e).__name__}: {e}"
        finally:
            client.close()

    def write(self, client, var, final):
        value = self.next_value(var)
        at = time.monotonic() - self.start_time
        outcome, detail = modbus_call(client, WriteMultipleRegistersRequest(var.address, var.words(value), unit=1),
                                      lambda r: r.address == var.address and r.count == 2)
        name = "ack" if outcome == "ack" else outcome_name(outcome, detail)
        var.attempts.append((at, value, name))
        self.tally.add("write" if var.var_id != CLOCK_VAR else "read-only write", var.device, name)
        if outcome == "ack":
            var.last_acked, var.last_acked_at = value, at
            var.final_acked = var.final_acked or final

    def read_back(self, client):
        for var in self.variables:
            outcome, value = read_var(client, var)
            self.tally.add("read", var.device, "ok" if outcome == "ack" else outcome_name(outcome, value))
            last = var.attempts[-1] if var.attempts else None
            # A value of the MQTT writer's is a later write of another client, not a mismatch.
            if outcome == "ack" and last and last[2] == "ack" and value != last[1] and value < MQTT_BASE:
                self.readback_mismatches += 1


# --- MQTT ----------------------------------------------------------------------------------------


def topic_level(name):
    """A device or variable name as one topic level, escaped as the server escapes it."""
    for char, code in (("%", "%25"), ("+", "%2B"), ("#", "%23"), ("/", "%2F"), ("\0", "%00")):
        name = name.replace(char, code)
    return "%24" + name[1:] if name.startswith("$") else name


def value_topic(device, variable):
    return f"{MQTT_PREFIX}/{topic_level(device)}/{topic_level(variable)}"


class Broker:
    """The soak's own mosquitto on a loopback port; its persistence file in the run's folder keeps the
    server's lasting session across restarts."""

    def __init__(self, work, spawn):
        self.folder = os.path.join(work, "broker")
        os.makedirs(self.folder)
        self.spawn = spawn
        self.port = free_port(socket.SOCK_STREAM)
        self.config = os.path.join(self.folder, "mosquitto.conf")
        # Run as root, mosquitto would become user "mosquitto", who cannot write the folder.
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    f"persistence_location {self.folder}/\nuser {pwd.getpwuid(os.getuid()).pw_name}\n"
                    f"log_dest file {self.folder}/mosquitto.log\n")
        self.proc = None
        self.up = False  # started and not stopped by the soak (it may have ended by itself)
        self.starts = 0

    def start(self):
        """Starts mosquitto and waits until it takes connections."""
        self.starts += 1
        self.proc = self.spawn([MOSQUITTO, "-c", self.config], f"mosquitto-{self.starts}")
        deadline = time.monotonic() + 10
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                self.up = True
                return
            except OSError:
                time.sleep(0.1)
        status = self.proc.poll()
        raise SoakError(f"mosquitto did not take connections on port {self.port} within 10 s"
                        + (f" ({exit_text(status)})" if status is not None else "") + ", see broker/mosquitto.log")

    def stop(self):
        self.up = False
        return stop(self.proc, 10)


class MqttSession:
    """A paho client on a loop thread of its own: reconnects by itself, a second apart, and
    subscribes again on every connect."""

    def __init__(self, client_id, port, topics, on_message, on_lost=None):
        self.port, self.topics, self.on_lost = port, topics, on_lost
        self.client = mqtt.Client(client_id=client_id, clean_session=True)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = self._connected
        self.client.on_disconnect = self._disconnected
        self.client.on_message = on_message
        self.up = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._loop, name=client_id, daemon=True)

    def connect(self, seconds=10):
        self.client.connect_async("127.0.0.1", self.port, keepalive=10)
        self.thread.start()
        if not self.up.wait(seconds):
            raise SoakError(f"{self.thread.name}: no connection to the broker within {seconds} s"
                            + (f" ({self.error})" if self.error else ""))

    def _loop(self):
        try:
            self.client.loop_forever(retry_first_connection=True)
        except Exception as e:  # a fault in a callback: reported, the run fails
            self.error = f"{type(e).__name__}: {e}"

    def _connected(self, client, _userdata, _flags, rc):
        if rc == 0:
            # Subscribed before anything is published on this connection: the broker takes both in order.
            client.subscribe([(topic, 1) for topic in self.topics])
            self.up.set()

    def _disconnected(self, _client, _userdata, _rc):
        self.up.clear()
        if self.on_lost:
            self.on_lost()

    def close(self, seconds=5):
        self.client.disconnect()
        if self.thread.is_alive():
            self.thread.join(seconds)
        if self.thread.is_alive() and not self.error:
            self.error = f"its loop did not end within {seconds} s of the disconnect"


@dataclass
class MqttWrite:
    var: Var
    value: object
    sent_at: float  # seconds of the run
    outcome: str = "waiting"  # then "ok", "refused" or "unanswered"
    error: str = ""
    in_doubt: bool = False  # waiting when the writer's connection dropped: its result may come twice


def read_result(payload):
    """("ok", "") or ("refused", the error) of a payload on ".../set/result"."""
    try:
        result = json.loads(payload)
    except ValueError:
        result = None
    if isinstance(result, dict) and result.get("ok") is True:
        return "ok", ""
    if isinstance(result, dict) and result.get("ok") is False and isinstance(result.get("error"), str):
        return "refused", result["error"]
    return "refused", f"unreadable result {payload[:80]!r}"


class MqttWriter(threading.Thread):
    """Writes the variables through the broker with values from MQTT_BASE up, one write per variable
    waiting for its result at a time, and takes a result on ".../set/result" for the write waiting on
    that variable. A variable whose write went unanswered or was in doubt rests for
    MQTT_RESULT_TIMEOUT, so that a late or second result is not taken for its next write's."""

    def __init__(self, variables, port, tally, stop_writing, stop_now, start):
        super().__init__(name="mqtt-writer", daemon=True)
        self.variables, self.tally, self.start_time = variables, tally, start
        self.stop_writing, self.stop_now = stop_writing, stop_now
        self.set_topics = [value_topic(v.device, v.name) + "/set" for v in variables]
        self.index_of_result = {topic + "/result": i for i, topic in enumerate(self.set_topics)}
        self.session = MqttSession("soak-writer", port, [MQTT_PREFIX + "/+/+/set/result"], self.on_result,
                                   self.connection_lost)
        self.lock = threading.Lock()
        self.waiting = {}  # variable index -> MqttWrite
        self.resting = {}  # variable index -> run time until which it is not written
        self.writes = []
        self.stray_results = 0  # results with no write waiting on their variable
        self.counter = 0
        self.random = random.Random(CLIENTS)
        self.error = None

    def now(self):
        return time.monotonic() - self.start_time

    def run(self):
        try:
            turn = 0
            while not (self.stop_writing.is_set() or self.stop_now.is_set()):
                self.expire()
                if self.session.up.is_set():
                    turn = self.write_next(turn)
                self.stop_writing.wait(self.random.uniform(*WRITE_PAUSE))
            self.wait_for_results()
        except Exception as e:  # a fault of the soak itself: reported, the run fails
            self.error = f"{type(e).__name__}: {e}"
        finally:
            self.session.close()

    def write_next(self, turn):
        """Writes the first variable from `turn` on that is free; the turn after it."""
        count = len(self.variables)
        with self.lock:
            now = self.now()
            free = [i for i in ((turn + k) % count for k in range(count))
                    if i not in self.waiting and self.resting.get(i, 0) <= now]
            if not free:
                return turn
            i = free[0]
            self.counter += 1
            var = self.variables[i]
            value = float(MQTT_BASE + self.counter) if var.is_float else MQTT_BASE + self.counter
            self.waiting[i] = MqttWrite(var, value, now)
            self.writes.append(self.waiting[i])
        # Both forms the server takes: a number and {"v": number}.
        self.session.client.publish(self.set_topics[i], json.dumps(value if self.counter % 2 else {"v": value}),
                                    qos=1)
        return i + 1

    def on_result(self, _client, _userdata, message):
        i = self.index_of_result.get(message.topic)
        with self.lock:
            write = self.waiting.pop(i, None)
            if write is None:
                self.stray_results += 1
                return
            self.settle(i, write, *read_result(message.payload))

    def connection_lost(self):
        with self.lock:
            for write in self.waiting.values():
                write.in_doubt = True

    def expire(self):
        with self.lock:
            now = self.now()
            for i, write in list(self.waiting.items()):
                if now - write.sent_at > MQTT_RESULT_TIMEOUT:
                    del self.waiting[i]
                    self.settle(i, write, "unanswered", "")

    def settle(self, i, write, outcome, error):
        """Records a write's outcome (under the lock)."""
        write.outcome, write.error = outcome, error
        if outcome == "unanswered" or write.in_doubt:
            self.resting[i] = self.now() + MQTT_RESULT_TIMEOUT
        self.tally.add("mqtt write", write.var.device, outcome)

    def wait_for_results(self):
        """Until every write has its result or is unanswered (each is within MQTT_RESULT_TIMEOUT)."""
        deadline = time.monotonic() + MQTT_RESULT_TIMEOUT + 1
        while not self.stop_now.is_set() and time.monotonic() < deadline:
            self.expire()
            with self.lock:
                if not self.waiting:
                    return
            self.stop_now.wait(0.2)

    def ok_after(self, t):
        return sum(1 for w in self.writes if w.sent_at >= t and w.outcome == "ok")


class MqttMonitor:
    """Listens to everything under the prefix: the value messages (per device the time of its last
    good one, per topic the quality of its last one), the device states and the status messages.
    Its figures change on the session's loop thread only; they are read once the session is closed."""

    def __init__(self, port, start):
        self.start_time = start
        self.session = MqttSession("soak-monitor", port, [MQTT_PREFIX + "/#"], self.on_message)
        self.values = 0
        self.retained = 0  # value messages that were the broker's kept copies, sent on subscribing
        self.unreadable = []  # (topic, payload) of value messages other than {"v", "q": good|bad, "ts"}
        self.last_good = {}  # device level -> run time of its last good value message sent live
        self.quality = {}  # value topic -> "good" or "bad" of its last message
        self.published = {}  # value topic -> every "v" published on it
        self.states = 0
        self.status = []  # (run time, payload, retained)

    def on_message(self, _client, _userdata, message):
        levels = message.topic[len(MQTT_PREFIX) + 1:].split("/")
        if levels == ["status"]:
            self.status.append((time.monotonic() - self.start_time, message.payload.decode(errors="replace"),
                                message.retain))
        elif len(levels) == 2 and levels[1] == "$state":
            self.states += 1
        elif len(levels) == 2:
            self.add_value(message, levels[0])

    def add_value(self, message, device):
        self.values += 1
        self.retained += int(message.retain)
        try:
            value = json.loads(message.payload)
        except ValueError:
            value = None
        if not (isinstance(value, dict) and set(value) == {"v", "q", "ts"} and value["q"] in ("good", "bad")):
            self.unreadable.append((message.topic, message.payload[:80]))
            return
        self.quality[message.topic] = value["q"]
        self.published.setdefault(message.topic, set()).add(value["v"])
        if value["q"] == "good" and not message.retain:
            self.last_good[device] = time.monotonic() - self.start_time

    def online_after(self, t):
        """The run time of the first "online" the server sent live at or after t, or None."""
        return next((at for at, payload, retained in self.status if at >= t and payload == "online" and not retained),
                    None)


# --- the run -------------------------------------------------------------------------------------


def proc_figures(pid):
    """(VmRSS in KiB, open descriptors) of a process."""
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


@dataclass
class Step:
    label: str
    seconds: float
    begin: list = field(default_factory=list)  # control commands, or "restart", "restart server",
    # "stop broker", "start broker"
    end: list = field(default_factory=list)
    every: list = field(default_factory=list)  # repeated every 5 s while the step lasts
    settle: float = 0  # seconds the plant needs after the step before the faults may end


def schedule(devices):
    by_link = {}
    for d in devices:
        by_link.setdefault(d.get("link", "net"), []).append(d["serial"])
    kiln, dryer = by_link["net"]  # the second is behind the redirect
    mixer, silo = by_link["serial"][0], by_link["lan"][0]

    def fault(serial, kind, **args):
        return {"cmd": "fault", "serial": serial, "kind": kind, **args}

    def clear(*serials):
        return [fault(s, "clear") for s in serials]

    lossy = {"loss": 0.2, "dup": 0.1, "delayMs": 0}
    clean = {"loss": 0, "dup": 0, "delayMs": 0}
    quiet = Step("quiet", 10)

    def writemode(mode, *serials):
        return [{"cmd": "writemode", "serial": s, "mode": mode} for s in serials]

    return [
        # A refused device tries again after 100 s: the step comes early in the cycle, and not at all
        # when those 100 s would reach past the faults' end.
        Step("Kiln (Net) refused at login", 15, [fault(kiln, "refuselogin", on=True)],
             [fault(kiln, "refuselogin", on=False)], settle=110),
        quiet,
        Step(f"{SERVER_RESTART_STEP} amid the write streams, started again", 5, ["restart server"]),
        quiet,
        Step("Net datagrams lost and duplicated both ways; Silo (LAN) silent", 25,
             [{"cmd": "netfault", "toServer": lossy, "toClient": lossy}, fault(silo, "silent", on=True)],
             [{"cmd": "netfault", "toServer": clean, "toClient": clean}] + clear(silo)),
        quiet,
        Step(f"MQTT broker stopped (SIGTERM), {BROKER_DOWN} s down, started again on its port", BROKER_DOWN,
             ["stop broker"], ["start broker"]),
        quiet,
        Step("Kiln (Net) silent; Mixer (serial) bad frame checks; Silo (LAN) loses 30 % of its replies", 25,
             [fault(kiln, "silent", on=True), fault(silo, "loss", probability=0.3)], clear(kiln, mixer, silo),
             [fault(mixer, "badcheck", count=4)]),
        quiet,
        Step("Mixer (serial) silent; Dryer (Net, redirected) silent", 25,
             [fault(mixer, "silent", on=True), fault(dryer, "silent", on=True)], clear(mixer, dryer)),
        quiet,
        Step("Kiln (Net) and Silo (LAN) refuse every write", 15, writemode("nak", kiln, silo),
             writemode("ack", kiln, silo)),
        quiet,
        Step("plant restart (SIGTERM, 3 s down, started again)", 3, ["restart"]),
        Step("quiet", 15),
    ], ([{"cmd": "netfault", "toServer": clean, "toClient": clean}] + clear(kiln, dryer, mixer, silo)
        + writemode("ack", kiln, dryer, mixer, silo))


class Soak:
    def __init__(self, build, minutes, keep):
        self.build, self.minutes, self.keep = build, minutes, keep
        self.start = time.monotonic()
        self.work = tempfile.mkdtemp(prefix="veksoak.")
        self.processes = []  # every process started, for the cleanup
        self.clients = []
        self.readonly = []  # the devices' read-only variables, which the clients also try to write
        self.stop_clients = threading.Event()
        self.final = threading.Event()
        self.tally = Tally()
        self.devsim = None
        self.server = None
        self.broker = None
        self.mqtt_writer = None
        self.mqtt_monitor = None
        self.stop_mqtt_writing = threading.Event()
        self.devsim_exits = []  # exit status of each plant stopped for a restart
        self.server_exits = []  # exit status of each server stopped for a restart
        self.server_log = "server"  # the name of the running server's output files
        self.unsent = Counter()  # per device serial, writes the stopped servers named as not sent
        self.broker_exits = []  # exit status of each broker stopped for a restart
        self.broker_restarts = []  # [stopped at, started again at] (seconds of the run)
        self.faults_cleared_at = None
        self.crashes = []
        self.ended = []  # processes found ended by themselves
        self.received = {}  # (serial, id) -> [(time, value, result, plant generation, Seq)]
        self.samples = []  # (time, rss KiB, fds)
        self.baseline = None
        self.net_stats = {"toServer": {}, "toClient": {}, "links": {}}
        self.timeline = [(0.0, "start")]  # (time, step) as the steps began

    def bin(self, name):
        path = os.path.join(self.build, "bin", name)
        if not os.access(path, os.X_OK):
            raise SoakError(f"{path} is missing; build it first")
        return path

    def spawn(self, args, name, **kwargs):
        out = open(os.path.join(self.work, name + ".out"), "w")
        err = open(os.path.join(self.work, name + ".err"), "w")
        proc = subprocess.Popen(args, stdout=out, stderr=err, start_new_session=True, **kwargs)
        out.close()
        err.close()
        self.processes.append(proc)
        return proc

    def log(self, text):
        log(self.start, text)

    # -- setup --

    def prepare(self):
        plant, devices, owned, self.readonly = load_plant()
        for port in (plant["servers"]["loginPort"], plant["servers"]["dataPort"],
                     *(d["lanPort"] for d in devices if d.get("link") == "lan")):
            check_udp_port_free(port)
        home = os.path.join(self.work, "home")
        registry = os.path.join(self.work, "registry")
        os.makedirs(home)
        os.makedirs(registry)
        os.makedirs(os.path.join(self.work, "xdg"), mode=0o700)
        self.env = dict(os.environ, VEKOPC_HOME=home, VEKOPC_REGISTRY_DIR=registry,
                        VEKOPC_RUNTIME_DIR=os.path.join(self.work, "run"),
                        XDG_RUNTIME_DIR=os.path.join(self.work, "xdg"), QT_QPA_PLATFORM="offscreen",
                        VEKOPC_LOG_PORT=str(free_port(socket.SOCK_DGRAM)))
        self.loginfo = os.path.join(home, "loginfo.txt")
        cfg = self.bin("vek-cfg")
        subprocess.run([cfg, "convert", CONFIG, os.path.join(home, "VekOpc.Dat"), "--format", "xml"],
                       check=True, stdout=subprocess.DEVNULL)
        summary = subprocess.run([cfg, "check", os.path.join(home, "VekOpc.Dat")], check=True,
                                 capture_output=True, text=True).stdout
        names = [w.split("=", 1)[1] for w in summary.split() if w.startswith("Name=")]
        if names != [d["serial"] for d in devices]:
            raise SoakError(f"soak-plant.xml orders its projects {names}, the plant file implies "
                            f"{[d['serial'] for d in devices]}")
        # COM1 of the serial project: a link the soak points at the simulator's pseudo-terminal.
        with open(os.path.join(registry, "HKEY_LOCAL_MACHINE.reg"), "w", encoding="utf-8") as f:
            f.write(f'[Software\\VEKOPC\\SerialPorts]\n"COM1"="{os.path.join(self.work, "COM1")}"\n')
        self.broker = Broker(self.work, self.spawn)
        subprocess.run([cfg, "mqtt", "set", "--enable", "--host", "127.0.0.1", "--port", str(self.broker.port),
                        "--client-id", "VekOpcServer-soak", "--prefix", MQTT_PREFIX, "--qos", "1", "--retain", "1"],
                       check=True, env=self.env, stdout=subprocess.DEVNULL)
        return devices, owned

    def start_processes(self, devices):
        self.spawn([self.bin("vek-logview")], "logview", env=self.env)
        self.devsim = DevSim(self.bin("vek-devsim"), self.work)
        self.log(f"vek-devsim: {self.devsim.start()}")
        self.processes.append(self.devsim.proc)
        self.broker.start()
        self.mqtt_monitor = MqttMonitor(self.broker.port, self.start)
        self.mqtt_monitor.session.connect()
        self.log(f"mosquitto on port {self.broker.port} (pid {self.broker.proc.pid}), watched under {MQTT_PREFIX}/#")
        self.port = free_port(socket.SOCK_STREAM)
        self.server = self.spawn([self.bin("VekOpcServer"), "-M", str(self.port)], self.server_log, env=self.env,
                                 cwd=self.work)
        self.log(f"VekOpcServer -M {self.port} (pid {self.server.pid}), program folder {self.env['VEKOPC_HOME']}")
        # Ready when the gateway shows every device's own first value (the server starts from 0).
        lagging = self.wait_for(devices, lambda probe, p, d: read_var(probe, make_var(p, d, 1)) ==
                                ("ack", d["ioClients"][0]["variables"][0]["value"]), 120)
        if self.server.poll() is not None:
            raise SoakError(f"VekOpcServer ended ({exit_text(self.server.returncode)}) before its devices connected")
        if lagging:
            raise SoakError(f"no values from {', '.join(lagging)} within 120 s")
        self.log("every device communicates")

    def wait_for(self, devices, ready, limit):
        """Polls ready(probe, project, device) until it holds for every device; the names of those for
        which it does not after `limit` seconds (all of them when the server is gone)."""
        probe = ModbusTcpClient("127.0.0.1", port=self.port, timeout=MODBUS_TIMEOUT, retries=0)
        deadline = time.monotonic() + limit
        waiting = list(enumerate(devices))
        while waiting and self.server.poll() is None and time.monotonic() < deadline:
            waiting = [(p, d) for p, d in waiting if not ready(probe, p, d)]
            time.sleep(0.5 if waiting else 0)
        probe.close()
        return [d["ioClients"][0]["name"] for _, d in waiting]

    # -- housekeeping while the run goes on --

    def watched(self):
        """(process, name) of those that must not end by themselves, in the order they are stopped."""
        processes = [(self.server, "VekOpcServer"), (self.devsim.proc, "vek-devsim")]
        return processes + ([(self.broker.proc, "mosquitto")] if self.broker.up else [])

    def check_alive(self):
        """False once the server, the plant or the broker has ended by itself (recorded in self.crashes)."""
        for proc, name in self.watched():
            if proc.poll() is not None and proc not in self.ended:
                self.ended.append(proc)
                self.crashes.append(f"{name} (pid {proc.pid}) ended during the run: {exit_text(proc.returncode)}")
        return not self.crashes

    def drain_plant(self):
        """Collects the writes the devices received (a plant forgets them when it stops)."""
        for w in self.devsim.control({"cmd": "writes"})["writes"]:
            self.received.setdefault((w["serial"], w["id"]), []).append(
                (round(time.monotonic() - self.start, 2), w["value"], w["result"], self.devsim.generation, w["seq"]))

    def add_stats(self):
        """Adds the plant's traffic figures to those of the plants before it."""
        stats = self.devsim.control({"cmd": "stats"})
        for direction in ("toServer", "toClient"):
            for key, n in stats[direction].items():
                self.net_stats[direction][key] = self.net_stats[direction].get(key, 0) + n
        for serial, figures in stats["links"].items():
            total = self.net_stats["links"].setdefault(serial, {})
            for key, n in figures.items():
                total[key] = total.get(key, 0) + n

    def wait_until(self, t):
        """Sleeps until t (seconds of the run), sampling the server and draining the plant."""
        next_drain = 0
        while time.monotonic() - self.start < t and self.check_alive():
            now = time.monotonic()
            if now >= next_drain:
                self.drain_plant()
                next_drain = now + 5
            if not self.baseline and now - self.clients_start >= 60:
                self.baseline = proc_figures(self.server.pid)
                self.log(f"after the first minute: VmRSS {self.baseline[0]} KiB, {self.baseline[1]} open descriptors")
            if not self.samples or now - self.samples[-1][0] >= 10:
                self.samples.append((now, *proc_figures(self.server.pid)))
            time.sleep(min(0.5, max(0.0, t - (time.monotonic() - self.start))))

    def apply(self, commands):
        for command in commands:
            if command == "restart":
                self.restart()
            elif command == "restart server":
                self.restart_server()
            elif command == "stop broker":
                self.stop_broker()
            elif command == "start broker":
                self.broker.start()
                self.broker_restarts[-1][1] = time.monotonic() - self.start
            else:
                self.devsim.control(command)

    def restart(self):
        # The devices die first, so that every write the plant took is in the drained record.
        for serial in self.serials:
            self.devsim.control({"cmd": "fault", "serial": serial, "kind": "silent", "on": True})
        self.drain_plant()
        self.add_stats()
        status = self.devsim.stop()
        self.devsim_exits.append(status)
        if status != 0:
            self.crashes.append(f"vek-devsim stopped for a restart: {exit_text(status)}")
        time.sleep(3)
        self.devsim.start()
        self.processes.append(self.devsim.proc)

    def restart_server(self):
        """SIGTERM amid the clients' writes, then the server again on its port and folder; what the
        stopped one names in its log as not sent is kept for check 1."""
        status = stop(self.server, 30)
        self.server_exits.append(status)
        if status != 0:
            self.crashes.append(f"VekOpcServer stopped for a restart: {exit_text(status)}")
        self.unsent.update(unsent_writes(os.path.join(self.work, self.server_log + ".err")))
        self.server_log = f"server{len(self.server_exits)}"
        self.server = self.spawn([self.bin("VekOpcServer"), "-M", str(self.port)], self.server_log, env=self.env,
                                 cwd=self.work)

    def stop_broker(self):
        status = self.broker.stop()
        self.broker_exits.append(status)
        self.broker_restarts.append([time.monotonic() - self.start, None])
        if status != 0:
            self.crashes.append(f"mosquitto stopped for a restart: {exit_text(status)}")

    def report_step(self, label):
        counts = self.tally.take_step()
        devices = sorted({d for (_, d, _) in counts})
        parts = []
        for d in devices:
            w = {o: n for (op, dev, o), n in counts.items() if op == "write" and dev == d}
            parts.append(f"{d} " + "/".join(f"{w.get(o, 0)}" for o in ("ack", "busy")) +
                         "".join(f" {o}:{n}" for o, n in w.items() if o not in ("ack", "busy")))
        mqtt_writes = Counter()
        for (op, _, o), n in counts.items():
            if op == "mqtt write":
                mqtt_writes[o] += n
        self.log(f"  end of '{label}': writes ack/busy per device: " + ", ".join(parts)
                 + "; MQTT writes ok/refused/unanswered: "
                 + "/".join(str(mqtt_writes[o]) for o in ("ok", "refused", "unanswered")))

    # -- the phases --

    def run(self):
        devices, owned = self.prepare()
        self.serials = [d["serial"] for d in devices]
        self.start_processes(devices)
        self.clients_start = time.monotonic()
        for k in range(CLIENTS):
            self.clients.append(SoakClient(k, owned[k], self.readonly, self.port, self.tally, self.stop_clients,
                                           self.final, self.start))
            self.clients[-1].start()
        self.log(f"{CLIENTS} Modbus clients writing {sum(len(o) for o in owned)} variables")
        self.mqtt_writer = MqttWriter([v for vs in owned for v in vs], self.broker.port, self.tally,
                                      self.stop_mqtt_writing, self.stop_clients, self.start)
        self.mqtt_writer.session.connect()
        self.mqtt_writer.start()
        self.log(f"an MQTT writer writing the same variables with values from {MQTT_BASE} up")

        steps, clear_all = schedule(devices)
        run_end = self.clients_start - self.start + self.minutes * 60
        faults_end = run_end - QUIET_BEFORE_CHECKS
        n = 0
        while self.check_alive():
            step = steps[n % len(steps)]
            now = time.monotonic() - self.start
            if now + step.seconds + step.settle > faults_end:
                break
            n += 1
            self.timeline.append((now, step.label))
            if step.label != "quiet":
                self.log(f"fault: {step.label}")
            self.apply(step.begin)
            until = now + step.seconds
            while step.every and time.monotonic() - self.start < until and self.check_alive():
                self.apply(step.every)
                self.wait_until(min(until, time.monotonic() - self.start + 5))
            self.wait_until(until)
            if self.check_alive():
                self.apply(step.end)
                self.report_step(step.label)
        if self.check_alive():
            self.apply(clear_all)
            self.faults_cleared_at = time.monotonic() - self.start
            self.stop_mqtt_writer()
        if self.check_alive():
            self.timeline.append((time.monotonic() - self.start, "final round"))
            self.log("final round: every variable gets one more acknowledged write")
            self.final.set()
            deadline = time.monotonic() + FINAL_ROUND_LIMIT
            while any(c.is_alive() for c in self.clients) and time.monotonic() < deadline and self.check_alive():
                self.wait_until(time.monotonic() - self.start + 1)
        self.stop_clients.set()
        for c in self.clients:
            c.join(MODBUS_TIMEOUT * 3)
        self.mqtt_writer.join(10)
        self.report_step("final round")
        if self.check_alive():
            self.settle(devices)
        return self.check(devices, owned)

    def stop_mqtt_writer(self):
        """Stops the MQTT writer once its writes are answered, so that none reaches a device after the
        Modbus clients' last."""
        self.timeline.append((time.monotonic() - self.start, "MQTT writer stopping"))
        self.log("faults over; the MQTT writer stops once its writes are answered")
        self.stop_mqtt_writing.set()
        deadline = time.monotonic() + MQTT_RESULT_TIMEOUT + 5
        while self.mqtt_writer.is_alive() and time.monotonic() < deadline and self.check_alive():
            self.wait_until(time.monotonic() - self.start + 1)

    def settle(self, devices):
        self.log(f"clients stopped; devices settle for {SETTLE} s")
        self.wait_until(time.monotonic() - self.start + SETTLE)

        # Live: the gateway follows the device's clock variable (a ramp of one per second).
        def live(probe, p, d):
            gateway = read_var(probe, make_var(p, d, CLOCK_VAR))
            device = self.devsim.control({"cmd": "get", "serial": d["serial"], "id": CLOCK_VAR})["value"]
            return gateway[0] == "ack" and abs(gateway[1] - device) <= 3

        lagging = self.wait_for(devices, live, SETTLE_LIMIT)
        self.log("every device is live again" if not lagging else
                 f"still not live after {SETTLE + SETTLE_LIMIT} s: {', '.join(lagging)}")
        self.drain_plant()
        self.add_stats()

    # -- the checks --

    def check(self, devices, owned):
        variables = [v for vs in owned for v in vs]
        self.mqtt_monitor.session.close()  # what it saw before the server stops
        harness = [f"client {c.number}: {c.error}" for c in self.clients if c.error]
        harness += [f"client {c.number} did not stop" for c in self.clients if c.is_alive()]
        harness += self.mqtt_client_faults()
        self.print_summary(variables)

        # Measured while both run: the values, the server's figures; then both are stopped.
        self.check_alive()
        alive = self.server.poll() is None and self.devsim.proc.poll() is None
        results = []  # (variable, gateway read, device get, gateway right, device right)
        figures = None
        if alive:
            probe = ModbusTcpClient("127.0.0.1", port=self.port, timeout=MODBUS_TIMEOUT, retries=0)
            for var in variables:
                gateway = read_var(probe, var)
                if gateway[0] == "noanswer":
                    gateway = read_var(probe, var)
                device = self.devsim.control({"cmd": "get", "serial": var.serial, "id": var.var_id})
                results.append((var, gateway, device, gateway == ("ack", var.last_acked),
                                device["valid"] and device["value"] == var.last_acked))
            probe.close()
            self.drain_plant()
            figures = proc_figures(self.server.pid)
        with open(os.path.join(self.work, "record.json"), "w") as f:
            json.dump({"steps": self.timeline,
                       "variables": [{"variable": var.label, "written": var.attempts,
                                      "written over MQTT": [(w.sent_at, w.value, w.outcome, w.error)
                                                            for w in self.mqtt_writes_of(var)],
                                      "received": self.received.get((var.serial, var.var_id), [])}
                                     for var in variables]}, f)
        stops = []
        for proc, name in self.watched():
            if proc.poll() is None:
                status = stop(proc, 20)
                stops.append(f"{name} {exit_text(status)}")
                if status != 0:
                    self.crashes.append(f"{name} stopped with SIGTERM: {exit_text(status)}")
        failures = 0

        # 1. acknowledged writes
        unsettled = [v for v in variables if not v.final_acked]
        wrong = [r for r in results if not (r[3] and r[4])]
        acked = [(var, at, value) for var in variables for at, value, outcome in var.attempts if outcome == "ack"]
        self.unsent.update(unsent_writes(os.path.join(self.work, self.server_log + ".err")))
        undelivered, named = self.undelivered_unnamed(
            [(var, at, value) for var, at, value in acked if not self.delivered(var, value, ("ack", "nak"))])
        mqtt_ok = [(w.var, w.sent_at, w.value) for w in self.mqtt_writer.writes if w.outcome == "ok"]
        mqtt_undelivered = [(var, at, value) for var, at, value in mqtt_ok if not self.delivered(var, value)]
        disordered, again = self.out_of_order(variables)
        ok = alive and not (unsettled or wrong or undelivered or mqtt_undelivered or disordered)
        failures += not ok
        print(f"[{'PASS' if ok else 'FAIL'}] 1. written variables hold their last acknowledged value: "
              f"{sum(r[3] for r in results)}/{len(variables)} through the gateway, "
              f"{sum(r[4] for r in results)}/{len(variables)} at the device"
              + ("" if alive else " (not checked: a process is gone)")
              + f"; acknowledged writes that never reached their device and were not named as unsent in a "
              f"stop: {len(undelivered)} of {len(acked)} ({named} named), "
              f"of the MQTT writes answered ok {len(mqtt_undelivered)} of {len(mqtt_ok)}; values a device took "
              f"after a later one of the same writer: {len(disordered)} (and {again} taken again after later "
              f"ones, a batch sent once more)")
        for var in unsettled:
            print(f"     {var.label}: no acknowledged write after the faults ended; last attempts "
                  f"{var.attempts[-3:]}")
        for var, gateway, device, _, _ in wrong:
            print("     " + self.explain(var, gateway, device))
        self.print_undelivered(undelivered, "acknowledged")
        self.print_undelivered(mqtt_undelivered, "answered ok over MQTT")
        for var, value, after in disordered[:5]:
            print(f"     {var.label}: the device took {value} after {after}")

        # 2. crashes
        failures += bool(self.crashes)
        restarts = ", ".join(exit_text(status) for status in self.devsim_exits) or "none"
        broker_restarts = ", ".join(exit_text(status) for status in self.broker_exits) or "none"
        print(f"[{'FAIL' if self.crashes else 'PASS'}] 2. no process crashed: "
              + ("; ".join(self.crashes) if self.crashes else
                 f"each ran to the end; SIGTERM ended {', '.join(stops)}; the servers stopped for restarts: "
                 f"{', '.join(exit_text(s) for s in self.server_exits) or 'none'}; the plants stopped for "
                 f"restarts: {restarts}; the brokers stopped for restarts: {broker_restarts}"))

        # 3. resources
        if figures and self.baseline:
            (rss, fds), (base_rss, base_fds) = figures, self.baseline
            rss_limit = base_rss + max(int(base_rss * RSS_TOLERANCE[0]), RSS_TOLERANCE[1])
            fd_limit = base_fds + FD_TOLERANCE
            ok = rss <= rss_limit and fds <= fd_limit
            failures += not ok
            print(f"[{'PASS' if ok else 'FAIL'}] 3. server resources: VmRSS {base_rss} KiB after the first minute, "
                  f"{rss} KiB at the end (limit {rss_limit}, peak {max(s[1] for s in self.samples)}); open "
                  f"descriptors {base_fds} after the first minute, {fds} at the end (limit {fd_limit}, peak "
                  f"{max(s[2] for s in self.samples)})")
        else:
            failures += 1
            print("[FAIL] 3. server resources: not measured ("
                  + ("a process is gone" if not figures else "the run ended within its first minute") + ")")

        # 4. exception log, after the server ended
        exists = os.path.exists(self.loginfo)
        size = os.path.getsize(self.loginfo) if exists else 0
        ok = size < LOGINFO_LIMIT
        failures += not ok
        print(f"[{'PASS' if ok else 'FAIL'}] 4. loginfo.txt: {size} bytes{'' if exists else ' (no file)'} "
              f"(limit {LOGINFO_LIMIT})")

        # 5. read-only variables
        tries = [(var, at, value, outcome) for var in self.readonly for at, value, outcome in var.attempts]
        # While a server stops it refuses every write as busy, read-only or not.
        taken = [t for t in tries if t[3] not in (f"exception {ILLEGAL_ADDRESS}", "noanswer") and
                 not (t[3] == "busy" and self.step_at(t[1]).startswith(SERVER_RESTART_STEP))]
        reached = [(serial, w) for (serial, var_id), ws in self.received.items() if var_id == CLOCK_VAR
                   for w in ws]
        ok = bool(tries) and not taken and not reached
        failures += not ok
        print(f"[{'PASS' if ok else 'FAIL'}] 5. writes to read-only variables refused by the gateway: {len(tries)} "
              f"tried, {len(taken)} answered otherwise than exception {ILLEGAL_ADDRESS}, {len(reached)} reached "
              f"a device")
        for var, at, value, outcome in taken[:5]:
            print(f"     {var.label} := {value} at {at:.1f} s: {outcome}")
        for serial, w in reached[:5]:
            print(f"     {serial} took {w[1]} for variable {CLOCK_VAR} at {w[0]} s")

        failures += not self.check_mqtt_values(devices)
        failures += not self.check_broker_restarts()
        failures += not self.check_refused_never_published(variables)

        if harness:
            print("[FAIL] the soak itself: " + "; ".join(harness))
        result = 2 if harness else (1 if failures else 0)
        print(f"RESULT: {'PASS' if result == 0 else 'FAIL'}")
        return result

    def print_summary(self, variables):
        print()
        print(f"== soak summary: {self.minutes} min, {CLIENTS} Modbus clients and an MQTT writer, {len(variables)} "
              f"written variables, {len(self.devsim_exits)} plant restarts, {len(self.broker_restarts)} broker "
              f"restarts")
        for op in ("write", "read"):
            outcomes = {}
            for (o_op, _, o), n in self.tally.total.items():
                if o_op == op:
                    outcomes[o] = outcomes.get(o, 0) + n
            print(f"{op}s: " + ", ".join(f"{o} {n}" for o, n in sorted(outcomes.items())))
        others = {o: n for (op, _, o), n in self.tally.total.items() if op == "write" and o not in ("ack", "busy")}
        if others:
            print(f"   writes answered otherwise than acknowledged or busy (exception 6): {others}")
        print(f"read-backs during the run that differed from the variable's last write (acknowledged), other than "
              f"the MQTT writer's values: {sum(c.readback_mismatches for c in self.clients)} (a plant restart can "
              f"show until the next write)")
        self.print_mqtt_summary()
        print(f"plant traffic: to the servers {self.net_stats['toServer']}, to the clients "
              f"{self.net_stats['toClient']}")
        for serial, figures in self.net_stats["links"].items():
            print(f"  direct link {serial}: {figures}")

    def print_mqtt_summary(self):
        writer, monitor = self.mqtt_writer, self.mqtt_monitor
        outcomes = Counter(w.outcome for w in writer.writes)
        print(f"MQTT writes: sent {len(writer.writes)}, ok {outcomes['ok']}, refused {outcomes['refused']}, "
              f"unanswered {outcomes['unanswered']} (no result within {MQTT_RESULT_TIMEOUT} s)"
              + (f", still waiting {outcomes['waiting']}" if outcomes["waiting"] else "")
              + f"; results with no write waiting for them: {writer.stray_results}")
        for reason, n in Counter(w.error for w in writer.writes if w.outcome == "refused").most_common():
            print(f"   refused {n}: {reason}")
        statuses = Counter(payload for _, payload, _ in monitor.status)
        print(f"MQTT messages from the server: {monitor.values} value messages ({monitor.retained} of them the "
              f"broker's kept copies on subscribing), {monitor.states} device states, status "
              + (", ".join(f"{payload} {n}" for payload, n in sorted(statuses.items())) or "none"))

    def mqtt_client_faults(self):
        """Faults of the soak's own MQTT clients."""
        faults = [f"MQTT writer: {self.mqtt_writer.error}"] if self.mqtt_writer.error else []
        faults += ["the MQTT writer did not stop"] if self.mqtt_writer.is_alive() else []
        for name, session in (("writer", self.mqtt_writer.session), ("monitor", self.mqtt_monitor.session)):
            if session.error:
                faults.append(f"the MQTT {name}'s connection: {session.error}")
        return faults

    def mqtt_writes_of(self, var):
        return [w for w in self.mqtt_writer.writes if w.var is var]

    def check_mqtt_values(self, devices):
        """6. The server published every variable, readable, and good values again after the faults."""
        monitor = self.mqtt_monitor
        names = [d["ioClients"][0]["name"] for d in devices]  # the configuration's display names
        expected = {value_topic(d["ioClients"][0]["name"], v["name"]) for d in devices
                    for v in d["ioClients"][0]["variables"] if not v.get("hidden")}
        missing = sorted(expected - set(monitor.quality))
        bad = sorted(t for t in expected if monitor.quality.get(t) == "bad")
        cleared = self.faults_cleared_at
        stale = [n for n in names if cleared is None or monitor.last_good.get(topic_level(n), -1) < cleared]
        ok = not (monitor.unreadable or missing or bad or stale)
        print(f"[{'PASS' if ok else 'FAIL'}] 6. MQTT values: {monitor.values} value messages, "
              f"{len(monitor.unreadable)} unreadable; {len(expected) - len(missing)}/{len(expected)} variables "
              f"published, {len(bad)} of them last said bad; devices with good values after the faults ended: "
              f"{len(names) - len(stale)}/{len(names)}"
              + ("" if cleared is not None else " (the faults never ended)"))
        for topic, payload in monitor.unreadable[:5]:
            print(f"     {topic}: {payload!r}")
        for what, topics in (("never published", missing), ("last said bad", bad),
                             ("no good value after the faults ended", stale)):
            if topics:
                print(f"     {what}: {', '.join(topics)}")
        return ok

    def check_broker_restarts(self):
        """7. The server and the MQTT writer after each broker restart; the last status is "online"."""
        restarts = [self.after_broker_restart(stopped, started) for stopped, started in self.broker_restarts]
        status = self.mqtt_monitor.status
        last = status[-1][1] if status else None
        ok = bool(restarts) and all(passed for passed, _ in restarts) and last == "online"
        print(f"[{'PASS' if ok else 'FAIL'}] 7. MQTT broker restarts: {len(restarts)}, the last status {last!r}")
        for _, line in restarts:
            print("     " + line)
        return ok

    def after_broker_restart(self, stopped, started):
        """(passed, a line) on one broker restart: the server said "online" again, every write published
        before it did was answered, and writes were answered ok after the restart."""
        if started is None:
            return False, f"stopped at {stopped:.1f} s, never started again"
        writer = self.mqtt_writer
        back = self.mqtt_monitor.online_after(started)
        ok_after = writer.ok_after(started)
        head = f"stopped at {stopped:.1f} s, up again at {started:.1f} s: "
        if back is None:
            return False, head + f"the server never said \"online\" again; {ok_after} writes answered ok after it"
        # Published with the broker up again and the server not yet back: kept for its lasting session.
        meanwhile = [w for w in writer.writes if started <= w.sent_at < back]
        unanswered = sum(w.outcome == "unanswered" for w in meanwhile)
        return (ok_after > 0 and not unanswered,
                head + f"the server said \"online\" {back - started:.1f} s later; {len(meanwhile)} writes published "
                f"before that, {sum(w.outcome == 'ok' for w in meanwhile)} answered ok, {unanswered} unanswered; "
                f"{ok_after} writes answered ok after the restart")

    def out_of_order(self, variables):
        """Values a device took after a later one of the same writer and variable (the Modbus client's
        values only grow, and so do the MQTT writer's): ([(variable, value, later value)] of values it
        had not taken before, the number of values it took again, as when a batch is sent again because
        its answer did not come)."""
        first, again = [], 0
        for var in variables:
            taken, highest = set(), {}  # the highest value taken per writer (True: the MQTT writer)
            for _, value, result, _, _ in self.received.get((var.serial, var.var_id), []):
                if result != "ack":
                    continue
                writer = value >= MQTT_BASE
                if writer in highest and value < highest[writer]:
                    if value in taken:
                        again += 1
                    else:
                        first.append((var, value, highest[writer]))
                taken.add(value)
                highest[writer] = max(highest.get(writer, value), value)
        return first, again

    def undelivered_unnamed(self, undelivered):
        """The undelivered writes beyond those the stopped servers named as not sent, per device; and
        how many were named."""
        by_serial = {}
        for write in undelivered:
            by_serial.setdefault(write[0].serial, []).append(write)
        left, named = [], 0
        for serial, writes in by_serial.items():
            excused = min(len(writes), self.unsent.get(serial, 0))
            named += excused
            if len(writes) > excused:
                left += writes
        return left, named

    def delivered(self, var, value, results=("ack",)):
        """Whether the device answered a write of the value with one of the results."""
        return any(r[1] == value and r[2] in results for r in self.received.get((var.serial, var.var_id), []))

    def check_refused_never_published(self, variables):
        """8. No value a device refused, and never took, was published over MQTT."""
        refused, leaked = 0, []
        for var in variables:
            receipts = self.received.get((var.serial, var.var_id), [])
            only_refused = {r[1] for r in receipts if r[2] == "nak"} - {r[1] for r in receipts if r[2] == "ack"}
            refused += len(only_refused)
            published = self.mqtt_monitor.published.get(value_topic(var.device, var.name), set())
            leaked += [(var, value) for value in sorted(only_refused) if value in published]
        ok = refused > 0 and not leaked
        print(f"[{'PASS' if ok else 'FAIL'}] 8. values the devices refused: {refused}, "
              f"{len(leaked)} of them published over MQTT")
        for var, value in leaked[:5]:
            print(f"     {var.label} := {value}")
        return ok

    def step_at(self, t):
        return [label for start, label in self.timeline if start <= t][-1]

    def print_undelivered(self, undelivered, how):
        """The writes answered as taken (`how`) that a device never took, by device and step."""
        groups = {}
        for var, at, value in undelivered:
            groups.setdefault((var.device, self.step_at(at)), []).append((var, at, value))
        for (device, step), writes in sorted(groups.items(), key=lambda g: g[1][0][1]):
            var, at, value = writes[0]
            print(f"     {device}: {len(writes)} {how} during '{step}', e.g. {var.name} := {value} at {at:.1f}s")

    def explain(self, var, gateway, device):
        """One line on a variable that does not hold its last acknowledged write."""
        expected = var.last_acked
        outcome_of = {value: outcome for _, value, outcome in var.attempts}
        outcome_of.update({w.value: f"MQTT {w.outcome}" for w in self.mqtt_writes_of(var)})
        received = self.received.get((var.serial, var.var_id), [])
        got = [r for r in received if r[1] == expected]
        last = received[-1] if received else None
        g = f"{gateway[1]}" if gateway[0] == "ack" else outcome_name(*gateway)
        if gateway[0] == "ack" and gateway[1] != expected:
            g += f" ({outcome_of.get(gateway[1], 'never written')})"
        d = f"{device['value']}" if device["valid"] else "invalid"
        if device["value"] != expected:
            d += f" ({outcome_of.get(device['value'], 'never written: the plant-file value')})"
        return (f"{var.label}: expected {expected} (acknowledged at {var.last_acked_at:.1f}s); gateway {g}; "
                f"device {d}; the device {'received' if got else 'never received'} the expected value"
                + (f", the last value it received was {last[1]} at {last[0]:.1f}s (plant {last[3]})" if last else ""))

    def cleanup(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)  # the cleanup runs to its end
        self.stop_clients.set()
        for mqtt_client in (self.mqtt_writer, self.mqtt_monitor):
            if mqtt_client:
                mqtt_client.session.close(2)
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in reversed(self.processes):
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def finish(self, result):
        if result == 0 and not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            record = os.path.exists(os.path.join(self.work, "record.json"))
            print(f"logs and files of this run: {self.work} (server.err, devsim-*.err, logview.out, "
                  f"broker/mosquitto.log"
                  + ("; record.json: every write made and received)" if record else ")"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="build folder holding bin/")
    parser.add_argument("--minutes", type=int, default=10)
    parser.add_argument("--keep", action="store_true", help="keep the run's folder even when it passes")
    args = parser.parse_args()
    if args.minutes < 3:
        parser.error("a soak runs for at least 3 minutes (one whole fault schedule)")

    # SIGTERM and SIGHUP end the run like Ctrl-C: the cleanup stops every process it started.
    def interrupted(signum, _):
        raise KeyboardInterrupt

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # outcomes are counted, not logged
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    soak = Soak(os.path.abspath(args.build), args.minutes, args.keep)
    result = 2
    try:
        result = soak.run()
    except (SoakError, subprocess.CalledProcessError) as e:
        print(f"soak: {e}", file=sys.stderr)
    except KeyboardInterrupt:
        print("soak: interrupted", file=sys.stderr)
        result = 130
    finally:
        soak.cleanup()
        soak.finish(result)
    return result


if __name__ == "__main__":
    sys.exit(main())
