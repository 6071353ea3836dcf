"""A real mosquitto broker for the gateway's MQTT tests, on a free loopback
port with a configuration of its own in a temporary folder, and a small
subscriber on the Debian package python3-paho-mqtt.  The broker is ended by
its pid."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

try:
    import paho.mqtt.client as paho
except ImportError:  # a Python of its own (pyenv, venv) beside Debian's
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as paho

import gwtest

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


class Broker:
    """mosquitto with a password file (users: {name: password}) or open to
    anyone (users=None), persistent sessions kept across restarts."""

    def __init__(self, workdir, users=None, tls=None, acl=None):
        """tls: {"ca": PEM, "cert": PEM, "key": PEM, "require_certificate": bool}
        makes the listener TLS only; acl: the text of an ACL file (see
        set_acl)."""
        self.dir = os.path.join(workdir, f"mosquitto-{time.monotonic_ns()}")
        os.makedirs(self.dir)
        self.port = gwtest.free_port()
        self.users = users
        lines = [f"listener {self.port} 127.0.0.1",
                 f"persistence true", f"persistence_location {self.dir}/",
                 "max_queued_messages 0", "max_inflight_messages 0",
                 "log_type all", "connection_messages true"]
        self.tls = tls
        if tls:
            lines += [f"cafile {tls['ca']}", f"certfile {tls['cert']}", f"keyfile {tls['key']}",
                      f"require_certificate {'true' if tls.get('require_certificate') else 'false'}"]
        if os.geteuid() == 0:
            # Without this, mosquitto started as root switches to the user
            # "mosquitto", which cannot read the files made here.
            lines.append("user root")
        if users is None:
            lines.append("allow_anonymous true")
        else:
            passwd = os.path.join(self.dir, "passwd")
            open(passwd, "w").close()
            for name, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwd, name, password], check=True,
                               capture_output=True)
            lines += ["allow_anonymous false", f"password_file {passwd}"]
        if acl is not None:
            self.acl = os.path.join(self.dir, "acl")
            with open(self.acl, "w") as f:
                f.write(acl)
            lines.append(f"acl_file {self.acl}")
        self.config = os.path.join(self.dir, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.proc = None
        self.start()

    @property
    def url(self):
        return f"{'mqtts' if self.tls else 'mqtt'}://127.0.0.1:{self.port}"

    def start(self, timeout=20):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.config], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mosquitto exited with {self.proc.returncode}: {self.log_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"mosquitto: not listening on {self.port} within {timeout}s")

    def set_acl(self, text):
        """A new ACL file, read again by the running broker (SIGHUP)."""
        with open(self.acl, "w") as f:
            f.write(text)
        os.kill(self.proc.pid, signal.SIGHUP)

    def stop(self, sig=signal.SIGTERM):
        code = gwtest.stop(self.proc, sig)
        self.log.close()
        return code

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")


class Proxy:
    """A TCP relay to the broker on a loopback port of its own that can
    lose everything in flight, as a broken network does: cut() drops every
    byte both ways from then on, heal() closes the connections it had and
    relays new ones again."""

    def __init__(self, broker):
        self.target = broker.port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.cutting = False
        self.sockets = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def _accept(self):
        while not self.closed:
            try:
                inside, _ = self.listener.accept()
            except OSError:
                return
            try:
                outside = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                outside.settimeout(None)
            except OSError:
                inside.close()
                continue
            with self.lock:
                self.sockets += [inside, outside]
            for a, b in ((inside, outside), (outside, inside)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, src, dst):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            with self.lock:
                cutting = self.cutting
            if not cutting:
                try:
                    dst.sendall(data)
                except OSError:
                    break
        for s in (src, dst):
            try:
                s.close()
            except OSError:
                pass

    def cut(self):
        with self.lock:
            self.cutting = True

    def heal(self):
        with self.lock:
            sockets, self.sockets = self.sockets, []
            self.cutting = False
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.listener.close()
        self.heal()


class Client:
    """A subscriber (and publisher) that keeps every message it gets:
    (topic, payload text, retained).  clean=False with a fixed client_id
    keeps its session at the broker while it or the broker is away."""

    def __init__(self, broker, topics=("#",), user=None, password=None, client_id=None,
                 clean=True, tls=None):
        """tls: {"ca": PEM[, "cert": PEM, "key": PEM]}."""
        self.messages = []
        self.cond = threading.Condition()
        self.connected = threading.Event()
        self.topics = list(topics)
        self.client = paho.Client(client_id=client_id or f"test-{time.monotonic_ns()}",
                                  clean_session=clean, protocol=paho.MQTTv311)
        if user:
            self.client.username_pw_set(user, password)
        if tls:
            self.client.tls_set(ca_certs=tls["ca"], certfile=tls.get("cert"),
                                keyfile=tls.get("key"))
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_disconnect = lambda *a: self.connected.clear()
        self.client.max_inflight_messages_set(1000)
        self.client.max_queued_messages_set(0)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.client.connect("127.0.0.1", broker.port, keepalive=10)
        self.client.loop_start()
        if not self.connected.wait(20):
            raise RuntimeError("test client: not connected to the broker within 20s")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            for t in self.topics:
                client.subscribe(t, qos=1)
            self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append((msg.topic, msg.payload.decode(errors="replace"),
                                  bool(msg.retain)))
            self.cond.notify_all()

    def publish(self, topic, payload, retain=False):
        info = self.client.publish(topic, payload, qos=1, retain=retain)
        info.wait_for_publish(10)

    def wait(self, predicate, timeout, what="messages"):
        """Waits until predicate(messages) is true; gives its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate(self.messages)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = self.messages[-5:]
                    raise AssertionError(f"{what}: not seen within {timeout}s (last: {tail})")
                self.cond.wait(min(left, 0.2))

    def on(self, topic):
        """The payloads received on topic so far."""
        with self.cond:
            return [p for t, p, _ in self.messages if t == topic]

    def last(self, topic, timeout=10):
        """The latest payload on topic, waiting for one."""
        def latest(messages):
            payloads = [p for t, p, _ in messages if t == topic]
            return (payloads[-1],) if payloads else None
        return self.wait(latest, timeout, f"a message on {topic}")[0]

    def events(self, prefix="virede"):
        """Every event message (parsed), with its topic's controller checked."""
        out = []
        with self.cond:
            for t, p, _ in self.messages:
                parts = t.split("/")
                if t.startswith(prefix + "/") and parts[-1] == "events":
                    e = json.loads(p)
                    assert parts[-2] == e["controller"], (t, e)
                    out.append(e)
        return out

    def event_ids(self, prefix="virede"):
        return {e["id"] for e in self.events(prefix)}

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def retained(broker, topic_filter, user=None, password=None, settle=1.0):
    """The retained messages on topic_filter now: {topic: payload}, as a new
    subscriber gets them."""
    c = Client(broker, [topic_filter], user=user, password=password)
    time.sleep(settle)
    with c.cond:
        out = {t: p for t, p, r in c.messages if r}
    c.close()
    return out


def make_certificates(folder):
    """A test CA, a server certificate for 127.0.0.1 and a client
    certificate signed by it, and a second CA that signed nothing here:
    {"ca", "server_cert", "server_key", "client_cert", "client_key", "other_ca"}."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    p = {k: os.path.join(folder, f) for k, f in (
        ("ca", "ca.pem"), ("ca_key", "ca.key"), ("server_cert", "server.pem"),
        ("server_key", "server.key"), ("client_cert", "client.pem"),
        ("client_key", "client.key"), ("other_ca", "other-ca.pem"),
        ("other_ca_key", "other-ca.key"))}
    for ca, key, name in ((p["ca"], p["ca_key"], "virede test CA"),
                          (p["other_ca"], p["other_ca_key"], "another CA")):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", ca,
            "-days", "2", "-subj", f"/CN={name}")
    ext = os.path.join(folder, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    for cert, key, cn, extra in ((p["server_cert"], p["server_key"], "127.0.0.1",
                                  ["-extfile", ext]),
                                 (p["client_cert"], p["client_key"], "virede-gateway", [])):
        csr = cert + ".csr"
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", f"/CN={cn}")
        run("x509", "-req", "-in", csr, "-CA", p["ca"], "-CAkey", p["ca_key"],
            "-CAcreateserial", "-out", cert, "-days", "2", *extra)
    return p


def mqtt_section(broker, user=None, password_file=None, prefix="virede", commands=False,
                 discovery=False, keepalive_s=5, client_id=None, tls=None):
    """The [mqtt] table of a gateway configuration for this broker; tls:
    {"ca": PEM[, "cert": PEM, "key": PEM]}."""
    lines = ["[mqtt]", f'broker = "{broker.url}"', f'prefix = "{prefix}"',
             f"commands = {'true' if commands else 'false'}",
             f"discovery = {'true' if discovery else 'false'}", f"keepalive_s = {keepalive_s}"]
    if user:
        lines.append(f'username = "{user}"')
    if password_file:
        lines.append(f'password_file = "{password_file}"')
    if client_id:
        lines.append(f'client_id = "{client_id}"')
    if tls:
        lines.append(f'ca_file = "{tls["ca"]}"')
        if tls.get("cert"):
            lines += [f'cert_file = "{tls["cert"]}"', f'key_file = "{tls["key"]}"']
    return "\n".join(lines) + "\n"
