#!/usr/bin/python3
"""Soak run of VekOpcServer's Modbus TCP gateway against vek-devsim (called by scripts/soak).

The plant (tests/fixtures/plant-soak.json): two Net devices (one behind a redirect), a serial device
and a LAN device; the server's configuration is tests/fixtures/soak-plant.xml. Eight Modbus clients
each own one writable variable per device and write distinct values (a counter) to them in turn,
reading them back now and then, and every few writes also try to write a device's read-only
variable, while a fault schedule cycles: datagram loss and duplication between
the server and the login/data servers, each kind of device silent for a while, bad frame checks and
reply loss on the direct links, and restarts of the plant. When the faults have ended every client
writes each of its variables until the write is acknowledged, the clients stop and the devices
settle; then the checks run:

  1. every written variable holds the last value a client wrote with an acknowledged write (a write
     answered without exception), read back through the gateway and at the device (devsim "get"),
     and every acknowledged write reached its device, none after a later one of the same variable
     (devsim "writes", collected from every plant);
  2. no process crashed;
  3. the server's VmRSS and open descriptors did not grow beyond what they were after the first
     minute (RSS + max(10 %, 4 MiB), descriptors + 4);
  4. loginfo.txt in the server's program folder stayed under 1 MiB;
  5. every write to a read-only variable was refused by the gateway (exception 2) and none reached a
     device.

Exit status: 0 when every check passed, 1 when one failed, 2 when the soak itself could not run.
"""

import argparse
import json
import logging
import os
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
import time
from dataclasses import dataclass, field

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
            if outcome == "ack" and last and last[2] == "ack" and value != last[1]:
                self.readback_mismatches += 1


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
    begin: list = field(default_factory=list)  # control commands, or "restart"
    end: list = field(default_factory=list)
    every: list = field(default_factory=list)  # repeated every 5 s while the step lasts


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
    return [
        Step("Net datagrams lost and duplicated both ways; Silo (LAN) silent", 25,
             [{"cmd": "netfault", "toServer": lossy, "toClient": lossy}, fault(silo, "silent", on=True)],
             [{"cmd": "netfault", "toServer": clean, "toClient": clean}] + clear(silo)),
        quiet,
        Step("Kiln (Net) silent; Mixer (serial) bad frame checks; Silo (LAN) loses 30 % of its replies", 25,
             [fault(kiln, "silent", on=True), fault(silo, "loss", probability=0.3)], clear(kiln, mixer, silo),
             [fault(mixer, "badcheck", count=4)]),
        quiet,
        Step("Mixer (serial) silent; Dryer (Net, redirected) silent", 25,
             [fault(mixer, "silent", on=True), fault(dryer, "silent", on=True)], clear(mixer, dryer)),
        quiet,
        Step("plant restart (SIGTERM, 3 s down, started again)", 3, ["restart"]),
        Step("quiet", 15),
    ], [{"cmd": "netfault", "toServer": clean, "toClient": clean}] + clear(kiln, dryer, mixer, silo)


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
        self.devsim_exits = []  # exit status of each plant stopped for a restart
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
        return devices, owned

    def start_processes(self, devices):
        self.spawn([self.bin("vek-logview")], "logview", env=self.env)
        self.devsim = DevSim(self.bin("vek-devsim"), self.work)
        self.log(f"vek-devsim: {self.devsim.start()}")
        self.processes.append(self.devsim.proc)
        self.port = free_port(socket.SOCK_STREAM)
        self.server = self.spawn([self.bin("VekOpcServer"), "-M", str(self.port)], "server", env=self.env,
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

    def check_alive(self):
        """False once the server or the plant has ended by itself (recorded in self.crashes)."""
        for proc, name in ((self.server, "VekOpcServer"), (self.devsim.proc, "vek-devsim")):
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

    def report_step(self, label):
        counts = self.tally.take_step()
        devices = sorted({d for (_, d, _) in counts})
        parts = []
        for d in devices:
            w = {o: n for (op, dev, o), n in counts.items() if op == "write" and dev == d}
            parts.append(f"{d} " + "/".join(f"{w.get(o, 0)}" for o in ("ack", "busy")) +
                         "".join(f" {o}:{n}" for o, n in w.items() if o not in ("ack", "busy")))
        self.log(f"  end of '{label}': writes ack/busy per device: " + ", ".join(parts))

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

        steps, clear_all = schedule(devices)
        run_end = self.clients_start - self.start + self.minutes * 60
        faults_end = run_end - QUIET_BEFORE_CHECKS
        n = 0
        while self.check_alive():
            step = steps[n % len(steps)]
            now = time.monotonic() - self.start
            if now + step.seconds > faults_end:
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
            self.timeline.append((time.monotonic() - self.start, "final round"))
            self.log("faults over; final round: every variable gets one more acknowledged write")
            self.final.set()
            deadline = time.monotonic() + FINAL_ROUND_LIMIT
            while any(c.is_alive() for c in self.clients) and time.monotonic() < deadline and self.check_alive():
                self.wait_until(time.monotonic() - self.start + 1)
        self.stop_clients.set()
        for c in self.clients:
            c.join(MODBUS_TIMEOUT * 3)
        self.report_step("final round")
        if self.check_alive():
            self.settle(devices)
        return self.check(owned)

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

    def check(self, owned):
        variables = [v for vs in owned for v in vs]
        harness = [f"client {c.number}: {c.error}" for c in self.clients if c.error]
        harness += [f"client {c.number} did not stop" for c in self.clients if c.is_alive()]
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
                                      "received": self.received.get((var.serial, var.var_id), [])}
                                     for var in variables]}, f)
        stops = []
        for proc, name in ((self.server, "VekOpcServer"), (self.devsim.proc, "vek-devsim")):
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
        undelivered = [(var, at, value) for var, at, value in acked if not self.delivered(var, value)]
        disordered, again = self.out_of_order(variables)
        ok = alive and not (unsettled or wrong or undelivered or disordered)
        failures += not ok
        print(f"[{'PASS' if ok else 'FAIL'}] 1. written variables hold their last acknowledged value: "
              f"{sum(r[3] for r in results)}/{len(variables)} through the gateway, "
              f"{sum(r[4] for r in results)}/{len(variables)} at the device"
              + ("" if alive else " (not checked: a process is gone)")
              + f"; acknowledged writes that never reached their device: {len(undelivered)} of {len(acked)}; "
              f"values a device took after a later one: {len(disordered)} (and {again} taken again after "
              f"later ones, a batch sent once more)")
        for var in unsettled:
            print(f"     {var.label}: no acknowledged write after the faults ended; last attempts "
                  f"{var.attempts[-3:]}")
        for var, gateway, device, _, _ in wrong:
            print("     " + self.explain(var, gateway, device))
        self.print_undelivered(undelivered)
        for var, value, after in disordered[:5]:
            print(f"     {var.label}: the device took {value} after {after}")

        # 2. crashes
        failures += bool(self.crashes)
        restarts = ", ".join(exit_text(status) for status in self.devsim_exits) or "none"
        print(f"[{'FAIL' if self.crashes else 'PASS'}] 2. no process crashed: "
              + ("; ".join(self.crashes) if self.crashes else
                 f"both ran to the end; SIGTERM ended {', '.join(stops)}; the plants stopped for restarts: "
                 f"{restarts}"))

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
        taken = [t for t in tries if t[3] not in (f"exception {ILLEGAL_ADDRESS}", "noanswer")]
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

        if harness:
            print("[FAIL] the soak itself: " + "; ".join(harness))
        result = 2 if harness else (1 if failures else 0)
        print(f"RESULT: {'PASS' if result == 0 else 'FAIL'}")
        return result

    def print_summary(self, variables):
        print()
        print(f"== soak summary: {self.minutes} min, {CLIENTS} clients, {len(variables)} written variables, "
              f"{len(self.devsim_exits)} plant restarts")
        for op in ("write", "read"):
            outcomes = {}
            for (o_op, _, o), n in self.tally.total.items():
                if o_op == op:
                    outcomes[o] = outcomes.get(o, 0) + n
            print(f"{op}s: " + ", ".join(f"{o} {n}" for o, n in sorted(outcomes.items())))
        others = {o: n for (op, _, o), n in self.tally.total.items() if op == "write" and o not in ("ack", "busy")}
        if others:
            print(f"   writes answered otherwise than acknowledged or busy (exception 6): {others}")
        print(f"read-backs during the run that differed from the variable's last write (acknowledged): "
              f"{sum(c.readback_mismatches for c in self.clients)} (a plant restart can show until the next write)")
        print(f"plant traffic: to the servers {self.net_stats['toServer']}, to the clients "
              f"{self.net_stats['toClient']}")
        for serial, figures in self.net_stats["links"].items():
            print(f"  direct link {serial}: {figures}")

    def out_of_order(self, variables):
        """Values a device took after a later one of the same variable (a client's values only grow):
        ([(variable, value, later value)] of values it had not taken before, the number of values it
        took again, as when a batch is sent again because its answer did not come)."""
        first, again = [], 0
        for var in variables:
            taken, highest = set(), None
            for _, value, result, _, _ in self.received.get((var.serial, var.var_id), []):
                if result != "ack":
                    continue
                if highest is not None and value < highest:
                    if value in taken:
                        again += 1
                    else:
                        first.append((var, value, highest))
                taken.add(value)
                highest = value if highest is None else max(highest, value)
        return first, again

    def delivered(self, var, value):
        return any(r[1] == value and r[2] == "ack" for r in self.received.get((var.serial, var.var_id), []))

    def step_at(self, t):
        return [label for start, label in self.timeline if start <= t][-1]

    def print_undelivered(self, undelivered):
        """The acknowledged writes a device never took, by device and step."""
        groups = {}
        for var, at, value in undelivered:
            groups.setdefault((var.device, self.step_at(at)), []).append((var, at, value))
        for (device, step), writes in sorted(groups.items(), key=lambda g: g[1][0][1]):
            var, at, value = writes[0]
            print(f"     {device}: {len(writes)} acknowledged during '{step}', e.g. {var.name} := {value} at "
                  f"{at:.1f}s")

    def explain(self, var, gateway, device):
        """One line on a variable that does not hold its last acknowledged write."""
        expected = var.last_acked
        outcome_of = {value: outcome for _, value, outcome in var.attempts}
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
            print(f"logs and files of this run: {self.work} (server.err, devsim-*.err, logview.out"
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
