#!/usr/bin/env python3
"""Runs the installed server the way its systemd unit does, without systemd: the unit's command
line, environment, user, groups, runtime folder and capabilities, with a notification socket of
its own. Against the simulated plant it checks readiness, a value over Modbus, the HTTP health
answer, a configuration change by vek-cfg (the server ends cleanly, the unit's restart rule starts
it again, and it serves the new file), and a clean stop on SIGTERM in which the devices' sessions
are left (NetNAK); then that nothing the tool and the server wrote in the state folder is open to
other users."""

import json
import os
import pwd
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def fail(text):
    print(f"package-service-check: {text}", file=sys.stderr)
    sys.exit(1)


def read_unit(path):
    service = {}
    environment = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for raw in unit:
            line = raw.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]":
                continue
            key, _, value = line.partition("=")
            if key == "Environment":
                for item in shlex.split(value):
                    name, _, val = item.partition("=")
                    environment[name] = val
            else:
                service[key] = value
    return service, environment


class DevSim:
    def __init__(self, plant):
        self.proc = subprocess.Popen(["/usr/bin/vek-devsim", plant], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.endpoints = json.loads(self.proc.stdout.readline())

    def control(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def sessions(self):
        return self.control({"cmd": "stats"})["sessions"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail(f"timed out waiting for {what}")


def modbus_float(port, register):
    result = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-p", str(port), "-t", "4:float", "-r",
                             str(register), "-c", "1", "-1", "-q", "127.0.0.1"],
                            capture_output=True, text=True, timeout=10)
    for line in result.stdout.splitlines():
        if line.startswith("["):
            return float(line.split()[-1])
    return None


def http_health(listen):
    try:
        with urllib.request.urlopen(f"http://{listen}/healthz", timeout=5) as answer:
            return answer.status, answer.read().decode().strip()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode().strip()
    except OSError:
        return None


def main():
    unit_path, plant, config = sys.argv[1:4]
    service, environment = read_unit(unit_path)
    user = pwd.getpwnam(service["User"])
    command = shlex.split(service["ExecStart"])
    port = int(command[command.index("-M") + 1])

    # What systemd makes before the start: the runtime folder of the service's user.
    runtime = os.path.join("/run", service["RuntimeDirectory"])
    os.makedirs(runtime, exist_ok=True)
    os.chown(runtime, user.pw_uid, user.pw_gid)
    os.chmod(runtime, int(service.get("RuntimeDirectoryMode", "0755"), 8))

    as_service_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups",
                       "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
                       "--bounding-set=-all,+net_bind_service", "--no-new-privs", "--"]
    home = environment["VEKOPC_HOME"]
    env = dict(environment, PATH="/usr/bin:/bin")
    os.umask(int(service.get("UMask", "0022"), 8))

    # The configuration put in place with the installed tool, as the service's user.
    subprocess.run(as_service_user + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] +
                   ["/usr/bin/vek-cfg", "convert", os.path.abspath(config), os.path.join(home, "VekOpc.Dat"),
                    "--format", "xml"], check=True)

    def tool(*args):
        """vek-cfg as the service's user, in its environment."""
        return subprocess.run(as_service_user + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] +
                              ["/usr/bin/vek-cfg", *args], capture_output=True, text=True, timeout=60)

    sim = DevSim(plant)
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        notify_path = os.path.join(work, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        os.chmod(notify_path, 0o666)
        notify.settimeout(0.2)
        env["NOTIFY_SOCKET"] = notify_path
        # Standard error as the journal stream systemd would hand over.
        journal = open(os.path.join(work, "journal"), "wb")
        stat = os.fstat(journal.fileno())
        env["JOURNAL_STREAM"] = f"{stat.st_dev}:{stat.st_ino}"
        servers = []
        states = []

        def start():
            states.clear()
            servers.append(subprocess.Popen(as_service_user + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] +
                                            command, cwd=service.get("WorkingDirectory", home), stderr=journal))

        def notified(state, running=True):
            try:
                states.extend(notify.recv(4096).decode().split("\n"))
            except socket.timeout:
                pass
            if running and servers[-1].poll() is not None:
                fail(f"the server ended with status {servers[-1].returncode}")
            return state in states

        def status_names(listen):
            try:
                with urllib.request.urlopen(f"http://{listen}/api/v1/status", timeout=5) as answer:
                    return [p["dispName"] for p in json.load(answer)["projects"]]
            except OSError:
                return []

        try:
            start()
            wait_for(lambda: notified("READY=1"), 60, "READY=1")
            print("ready; notifications:", states)
            setpoint = wait_for(lambda: modbus_float(port, 5) == 70.0, 60, "SetPoint over Modbus")
            print(f"Modbus register 5 (SetPoint) on port {port}: 70 ({setpoint})")
            listen = environment["VEKOPC_HTTP"]
            health = wait_for(lambda: http_health(listen) == (200, "ok"), 30, f"/healthz on {listen}")
            print(f"http://{listen}/healthz: 200 ok ({health})")
            logged_in = wait_for(lambda: sim.sessions(), 30, "the devices' sessions")
            print(f"sessions at the plant: {logged_in}")

            # A configuration change stops the running server with its stop message; it ends cleanly,
            # and the unit's restart rule (systemd.service: Restart=always restarts after any exit but
            # a stop by systemctl) brings it back on the new file, which this check does in its place.
            changed = tool("edit", "PumpHouse", "--name", "泵房")
            if changed.returncode != 0:
                fail(f"vek-cfg edit: status {changed.returncode}: {changed.stderr.strip()}")
            status = servers[-1].wait(30)
            if status != 0:
                fail(f"stop message: exit status {status}")
            if service.get("Restart") != "always":
                fail(f"Restart={service.get('Restart')}: a server stopped by a configuration change stays down")
            time.sleep(float(service.get("RestartSec", "0")))
            start()
            wait_for(lambda: notified("READY=1"), 60, "READY=1 after the restart")
            names = wait_for(lambda: "泵房" in status_names(listen) and status_names(listen), 30,
                             "the new configuration")
            print(f"stopped by a configuration change (status 0), started again by the unit's rule: {names}")

            servers[-1].send_signal(signal.SIGTERM)
            status = servers[-1].wait(30)
            if status != 0:
                fail(f"SIGTERM: exit status {status}")
            wait_for(lambda: sim.sessions() == 0, 10, "the sessions to be left (NetNAK)")
            if not notified("STOPPING=1", running=False):
                fail("no STOPPING=1")
            print("stopped by SIGTERM: status 0, sessions left, STOPPING=1")
            journal.close()
            with open(os.path.join(work, "journal"), encoding="utf-8") as entries:
                lines = entries.read().splitlines()
            if not any(line.startswith("<6>") for line in lines):
                fail("no diagnostic line reached the journal")
            unprefixed = [line for line in lines if not line[:3] in ("<3>", "<4>", "<5>", "<6>")]
            if unprefixed:
                fail(f"journal lines without a priority: {unprefixed[:3]}")
            print(f"journal: {len(lines)} entries with priorities, e.g. {lines[0]}")
        finally:
            for server in servers:
                if server.poll() is None:
                    server.kill()
                    server.wait()
            sim.stop()
    check_private(home, user)


def check_private(home, user):
    """The configuration and the registry stores hold passwords: everything below the state folder
    is the service user's alone."""
    written = []
    for folder, folders, files in os.walk(home):
        for path in [folder] + [os.path.join(folder, name) for name in files]:
            info = os.lstat(path)
            if info.st_uid != user.pw_uid or info.st_mode & 0o077:
                fail(f"{path} is open to others: {oct(info.st_mode & 0o777)}, owner {info.st_uid}")
            written.append(path)
    for needed in ("VekOpc.Dat", "registry"):
        if os.path.join(home, needed) not in written:
            fail(f"{needed} is missing from {home}")
    print(f"{len(written)} files and folders in {home}, all the service user's alone")


if __name__ == "__main__":
    main()
