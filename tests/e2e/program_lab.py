"""The lab of the whole desktop program: the underlay namespaces of netns_lab (server, client a,
client b on a bridge, 198.18.0.0/24, no route out), the test config server (HTTPS, test CA), the
fake relay server and its service-catalog API on the server namespace, a private desktop
(desktop_lab) and program instances driven through WebKitWebDriver.

Each program instance runs in its own client namespace with its own HOME; the driver runs in
that namespace too (it reaches the program over loopback) and, for a second instance, in a mount
namespace where the machine's installation id differs, so the two get different machine codes.
Everything is ended by its own pid by `close()`, also after a failure.
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import time

import screen_paint
from desktop_lab import Desktop, start_session_bus
from netns_lab import (PYTHON, SERVER_UNDERLAY, CheckFailed, FakeServer, Lab, Probe, Process,
                       wait_until)
from webdriver_client import WebDriver, WebDriverError, driver_argv, env_for_driver

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG_SERVER = os.path.join(HERE, "fake_config_server.py")
CATALOG_SERVER = os.path.join(HERE, "service_catalog_server.py")

TOKEN = "wp-lab-token"
PASSWORD = "wp-lab-password"
RELAY_PORT = 29872
CATALOG_PORT = 29880
CONFIG_PORT = 8443
GATEWAY, NETMASK = "172.23.9.1", "255.255.255.0"
UNREACHABLE_SERVER = "198.18.0.77"  # on the underlay, but nobody has it: its ping times out

LAB_SERVERS = [
    {"server_id": "srv-lab-1", "server_name": "实验节点 Lab", "server_ip": SERVER_UNDERLAY,
     "server_port": RELAY_PORT, "server_api_port": CATALOG_PORT, "token": TOKEN,
     "password": PASSWORD},
    {"server_id": "srv-lab-2", "server_name": "Silent node", "server_ip": UNREACHABLE_SERVER,
     "server_port": RELAY_PORT, "server_api_port": CATALOG_PORT, "token": TOKEN,
     "password": PASSWORD},
]

LAB_SERVICES = [
    {"serverId": "srv-lab-1", "serverName": "实验节点 Lab", "publisherDeviceName": "lab-nas",
     "publisherVekIp": "172.23.9.50", "serviceId": "files", "serviceName": "Lab files",
     "description": "Shared folders of the lab", "accessMode": "http",
     "endpoints": ["http://172.23.9.50:8080/"], "updatedAt": 1765000000000},
    {"serverId": "srv-lab-1", "serverName": "实验节点 Lab", "publisherDeviceName": "lab-nas",
     "publisherVekIp": "172.23.9.50", "serviceId": "shell", "serviceName": "Lab shell",
     "description": "SSH into the lab box", "accessMode": "ssh",
     "endpoints": ["172.23.9.50:22"], "updatedAt": 1765000000000},
]


def children_of(pid):
    """Pids of the direct children of `pid` (read from /proc)."""
    out = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(stat.split("/")[2]))
    return out


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


class PidProcess(Process):
    """A process started by someone else (the program started by the driver), ended by pid.

    Its start time is kept with the pid, so a pid the system has given to another process since
    is never signalled."""

    def __init__(self, pid, name):  # pylint: disable=super-init-not-called
        self.name, self._pid, self.log_path, self._log = name, pid, None, None
        self.stderr_lines, self._stderr_thread, self.proc = [], None, None
        self._started = _stat(pid)[19] if _stat(pid) else None

    @property
    def pid(self):
        return self._pid

    def alive(self):
        fields = _stat(self._pid)
        return bool(fields) and fields[19] == self._started and fields[0] != "Z"

    def signal(self, signum):
        if self.alive():
            os.kill(self._pid, signum)

    def end(self, grace=5.0):
        self.signal(signal.SIGTERM)
        deadline = time.monotonic() + grace
        while self.alive() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.signal(signal.SIGKILL)
        return None


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    fields = _stat(pid)
    return bool(fields) and fields[0] != "Z"


def _stat(pid):
    """Fields of /proc/PID/stat after the command name (state first), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


class ProgramLab:
    def __init__(self, tmpdir, prefix="wp", servers=None, services=None, desktop=True,
                 relay_lifetime=900):
        """`desktop` False: the programs use the caller's display and session bus.
        `relay_lifetime`: seconds after which the relay ends by itself (a lost lab ends)."""
        self.tmpdir = tmpdir
        self.lab = Lab(tmpdir, prefix=prefix)
        self.instances = {}
        try:
            self.lab.build(disable_client_ipv6=True)
            self.relay = self.lab.start(FakeServer(self.lab, TOKEN, GATEWAY, NETMASK,
                                                   port=RELAY_PORT, lifetime=relay_lifetime))
            self.catalog_path = os.path.join(tmpdir, "catalog.json")
            self.set_services(LAB_SERVICES if services is None else services)
            self.catalog_log = os.path.join(tmpdir, "catalog-requests.jsonl")
            self.catalog = self._start_catalog()
            self.config_dir = os.path.join(tmpdir, "config-server")
            self.config_state = os.path.join(tmpdir, "config-state.json")
            with open(self.config_state, "w") as f:
                json.dump({"servers": LAB_SERVERS if servers is None else servers}, f,
                          ensure_ascii=False)
            self.config = self._start_config_server()
            self.server_url = "https://%s:%d" % (SERVER_UNDERLAY, CONFIG_PORT)
            self.ca_file = os.path.join(self.config_dir, "ca.pem")
            self.desktop = Desktop(self.lab, tmpdir) if desktop else None
        except BaseException:
            self.close()
            raise

    def set_services(self, services):
        with open(self.catalog_path + ".tmp", "w") as f:
            json.dump(services, f, ensure_ascii=False)
        os.replace(self.catalog_path + ".tmp", self.catalog_path)

    def set_raw_catalog(self, data):
        """The catalog file as these bytes: JSON is served as the list, anything else as is."""
        with open(self.catalog_path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(self.catalog_path + ".tmp", self.catalog_path)

    def _start_catalog(self):
        proc = self.lab.start_in("srv", [
            PYTHON, CATALOG_SERVER, "--listen", "%s:%d" % (SERVER_UNDERLAY, CATALOG_PORT),
            "--token", TOKEN, "--password", PASSWORD, "--catalog", self.catalog_path,
            "--log", self.catalog_log], "service_catalog_server")
        line = proc.readline(15)
        if not line or not json.loads(line).get("ready"):
            raise CheckFailed("catalog server did not start:\n" + proc.stderr_tail())
        return proc

    def _start_config_server(self):
        if not os.path.exists(CONFIG_SERVER):
            raise CheckFailed("the test config server is missing: " + CONFIG_SERVER)
        os.makedirs(self.config_dir, exist_ok=True)
        proc = self.lab.start_in("srv", [
            PYTHON, CONFIG_SERVER, "--dir", self.config_dir, "--state", self.config_state,
            "--host", SERVER_UNDERLAY, "--port", str(CONFIG_PORT)], "fake_config_server",
            capture_stdout=False, log_path=os.path.join(self.tmpdir, "config-server.log"))
        wait_until(lambda: os.path.exists(os.path.join(self.config_dir, "port")) or
                   not proc.alive(), 30, "the config server's port file")
        if not proc.alive():
            raise CheckFailed("config server ended at start:\n" + proc.stderr_tail())
        return proc

    def start_peer(self, probe_path, name, key="b"):
        """A peer engine (lyr-probe) named `name` in namespace `key`, registered at the relay
        -> its virtual IP."""
        peer = self.lab.start(Probe(self.lab, key, probe_path, [
            "--server", self.relay.address, "--token", TOKEN, "--password", PASSWORD,
            "--device-id", name + "-engine", "--name", name]))
        return peer.wait_for("register", 30)["virtual_ip"]

    def config_requests(self):
        try:
            with open(os.path.join(self.config_dir, "requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def config_devices(self):
        with open(self.config_state, encoding="utf-8") as f:
            return json.load(f).get("devices", {})

    def start_program(self, key, program, machine_id=None, extra_env=None, driven=True):
        """The program in namespace `key`: under WebKitWebDriver, or with `driven` False as a
        plain window for a user."""
        instance = ProgramInstance(self, key, program, machine_id, extra_env or {}, driven)
        self.instances[key] = instance
        return instance

    def display_env(self):
        if self.desktop:
            return dict(self.desktop.env)
        return {k: os.environ[k] for k in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                           "DBUS_SESSION_BUS_ADDRESS") if k in os.environ}

    def close(self):
        for instance in list(self.instances.values()):
            instance.quit_driver()
        if self.desktop:
            self.desktop.close_screen()
        self.lab.close()


class ProgramInstance:
    """The program in client namespace `key`, started by a WebKitWebDriver in that namespace."""

    def __init__(self, plab, key, program, machine_id, extra_env, driven=True):
        self.plab, self.key, self.program = plab, key, program
        self.home = os.path.join(plab.tmpdir, "home-" + key)
        self.data_home = os.path.join(self.home, "data")
        self.log_dir = os.path.join(self.home, "logs")
        for d in (self.data_home, self.log_dir):
            os.makedirs(d, exist_ok=True)
        self.env = env_for_driver(os.environ, dict({
            "HOME": self.home, "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "VEK_SERVER_URL": plab.server_url, "VEK_CLIENT_LOG_DIR": self.log_dir,
            "SSL_CERT_FILE": plab.ca_file, "LANG": "C.UTF-8"}, **plab.display_env(),
            **extra_env))
        self.port = 4444
        self.program_process = None
        self.last_picture = None  # the window as the last screenshot that waited for it saw it
        self.wd = WebDriver(self.port, netns=plab.lab.ns(key))
        argv = driver_argv(self.port) if driven else [program]
        if not driven and "DBUS_SESSION_BUS_ADDRESS" not in self.env:
            # No session bus to join: a private one, or GLib starts a bus and accessibility
            # daemons that outlive the program.
            self.env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(plab.lab, plab.tmpdir)
            self.env["NO_AT_BRIDGE"] = "1"
        if machine_id:
            argv = self._with_machine_id(machine_id, argv)
        if not driven:
            self.driver = None
            self.program_process = plab.lab.start_in(
                key, argv, "tessaline-" + key, env=self.env, capture_stdout=False,
                log_path=os.path.join(plab.tmpdir, "program-%s.log" % key))
            return
        self.driver = plab.lab.start_in(key, argv, "webdriver-" + key, env=self.env,
                                        capture_stdout=False,
                                        log_path=os.path.join(plab.tmpdir, "webdriver-%s.log" %
                                                              key))
        self.start_session()

    def _with_machine_id(self, machine_id, argv):
        """The driver (and so the program) in a mount namespace with its own installation id."""
        id_file = os.path.join(self.home, "machine-id")
        with open(id_file, "w") as f:
            f.write(machine_id + "\n")
        binds = "mount --bind %s /etc/machine-id" % id_file
        if os.path.exists("/sys/class/dmi/id/product_serial"):
            binds += " && mount --bind %s /sys/class/dmi/id/product_serial" % id_file
        return ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                binds + ' && exec "$@"', "sh"] + argv

    def start_session(self, timeout=60):
        wait_until(lambda: self.wd.ready() or not self.driver.alive(), 20, "WebKitWebDriver")
        if not self.driver.alive():
            raise CheckFailed("WebKitWebDriver ended at start:\n" + self.driver.stderr_tail())
        try:
            self.wd.new_session(self.program, ["--automation"], timeout=timeout)
        except WebDriverError as err:
            raise CheckFailed("new session with the program failed: %s\n%s" % (
                err, self.driver.stderr_tail())) from None
        # the driver's one child is the program it started for this session
        known = {self.program_process.pid} if self.program_process else set()
        pids = [p for p in children_of(self.driver.pid) if p not in known and process_name(p)]
        if pids:
            self.program_process = self.plab.lab.start(PidProcess(pids[0], "program-" +
                                                                  self.key))

    def program_alive(self):
        return self.program_process is not None and self.program_process.alive()

    def settings_path(self):
        found = glob.glob(os.path.join(self.data_home, "*", "settings.json"))
        return found[0] if found else None

    def settings(self):
        path = self.settings_path()
        if not path:
            return {}
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def screenshot(self, folder, name, expect=None):
        """The display with this program's window raised (a WebDriver screenshot may show an
        older frame), else the page through WebDriver; never raises. With `expect` (a text of
        the page, "" for any), first waits until the page shows it, has drawn it and the screen
        shows the window's new content settled (bounded: after 30 s the picture is taken as it
        is)."""
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%s-%s.png" % (self.key, name))
        desktop = self.plab.desktop
        try:
            if desktop and self.program_alive():
                env = dict(os.environ, **desktop.env)
                subprocess.run(["/usr/bin/xdotool", "search", "--onlyvisible", "--pid",
                                str(self.program_process.pid), "windowactivate", "--sync"],
                               env=env, capture_output=True, timeout=5)
                if expect is not None and self.driver:
                    self._wait_painted(expect)
                return desktop.screenshot(path)
            return self.wd.screenshot(path)
        except Exception:  # the window or the session may be gone: the page, else nothing
            try:
                return self.wd.screenshot(path)
            except Exception:
                return None

    def _wait_painted(self, expect):
        try:
            self.last_picture = screen_paint.page_painted(
                self.wd, self.plab.desktop.screen(), self.program_process.pid, expect,
                baseline=self.last_picture)
        except (screen_paint.NotPainted, WebDriverError) as err:
            print("screenshot: %s; taking it as it is" % err, flush=True)

    def tun_addresses(self):
        """(device, IPv4 address) of every TUN device in this instance's namespace."""
        out = []
        for link in self.plab.lab.ip_json(self.key, "addr", "show"):
            if link.get("link_type") == "none" or link["ifname"].startswith(("tun", "lyr")):
                for a in link.get("addr_info", []):
                    if a.get("family") == "inet":
                        out.append((link["ifname"], a["local"]))
        return out

    def quit_driver(self):
        if not self.driver:
            return
        try:
            self.wd.delete_session(timeout=10)
        except WebDriverError:
            pass


def copy_logs(plab, folder):
    """The servers' and programs' logs into `folder` (kept with the screenshots)."""
    os.makedirs(folder, exist_ok=True)
    for path in glob.glob(os.path.join(plab.tmpdir, "*.log")) + \
            glob.glob(os.path.join(plab.tmpdir, "*.jsonl")) + \
            glob.glob(os.path.join(plab.tmpdir, "home-*", "logs", "*")) + \
            glob.glob(os.path.join(plab.config_dir, "requests.jsonl")):
        try:
            rel = os.path.relpath(path, plab.tmpdir).replace(os.sep, "_")
            shutil.copy(path, os.path.join(folder, rel))
        except OSError:
            pass

