"""A real PostgreSQL server for tests: initdb and postgres in a temporary
folder, on a free loopback port, as the unprivileged user nobody when run
as root (the server refuses to run as root).  Every process is ended by its
pid; the folder is removed afterwards.

As a module:

    with pgtest.PostgreSQL() as pg:
        pg.create_database("virede")
        uri = pg.uri("virede")            # postgresql://postgres@127.0.0.1:PORT/virede
        pg.stop(); pg.start()             # a server restart on the same port

As a program (for test fixtures in other languages):

    python3 pgtest.py serve

prints "ready PORT" once the server accepts connections (or "skip REASON"
when the server binaries are not installed), then answers one line per
command read from standard input: "createdb NAME [OWNER]", "user NAME PASSWORD"
(a role that must log in with its password), "sql DB STATEMENT", "stop",
"start"; end of input stops the server and removes the folder.

The server binaries are found in $VIREDE_PG_BIN (when set, only there),
else the newest /usr/lib/postgresql/*/bin, else on PATH.  The server runs
with fsync off unless PostgreSQL(fsync=True): the tests stop and kill the
gateway, never the machine.
"""

import glob
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


class Unavailable(Exception):
    """The PostgreSQL server binaries are not installed."""


def find_bindir():
    env = os.environ.get("VIREDE_PG_BIN")
    if env:  # when set, the only place looked at
        ok = all(os.access(os.path.join(env, p), os.X_OK) for p in ("postgres", "initdb", "psql"))
        return env if ok else None
    candidates = []
    def version(path):
        try:
            return int(path.rstrip("/").split("/")[-2])
        except ValueError:
            return 0
    candidates += sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=version, reverse=True)
    on_path = shutil.which("postgres")
    if on_path:
        candidates.append(os.path.dirname(on_path))
    for d in candidates:
        if all(os.access(os.path.join(d, p), os.X_OK) for p in ("postgres", "initdb", "psql")):
            return d
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PASSWORD_GROUP = "password_login"


class PostgreSQL:
    def __init__(self, user="nobody", fsync=False, addresses=()):
        """addresses: loopback addresses the server listens on besides
        127.0.0.1 (a partition test cuts one of them off)."""
        self.bindir = find_bindir()
        if not self.bindir:
            where = os.environ.get("VIREDE_PG_BIN") or "/usr/lib/postgresql/*/bin or PATH"
            raise Unavailable(f"PostgreSQL server binaries (initdb, postgres, psql) not found in {where}: "
                              "install postgresql or set VIREDE_PG_BIN")
        self.root = os.geteuid() == 0
        self.user = user
        self.fsync = fsync
        self.addresses = ("127.0.0.1", *addresses)
        self.dir = None
        self.port = None
        self.proc = None
        self.log = None
        self.started = False

    # -- life cycle ---------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _as_user(self, argv):
        if not self.root:
            return argv
        pw = pwd.getpwnam(self.user)
        try:
            gid = grp.getgrnam("nogroup").gr_gid
        except KeyError:
            gid = pw.pw_gid
        # setpriv executes the server in place, so the pid we hold is the
        # server's own.
        return ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={gid}", "--clear-groups"] + argv

    def _init(self):
        # As root the folder must be reachable by the server's user: under
        # /tmp unless VIREDE_PG_TMP names another place.
        base = os.environ.get("VIREDE_PG_TMP") or ("/tmp" if self.root else None)
        self.dir = tempfile.mkdtemp(prefix="virede-pg-", dir=base)
        self.data = os.path.join(self.dir, "data")
        self.sockets = os.path.join(self.dir, "sockets")
        os.mkdir(self.sockets)
        if self.root:
            pw = pwd.getpwnam(self.user)
            for path in (self.dir, self.sockets):
                os.chown(path, pw.pw_uid, pw.pw_gid)
        self.log_path = os.path.join(self.dir, "server.log")
        subprocess.run(self._as_user([os.path.join(self.bindir, "initdb"), "-D", self.data,
                                      "-U", "postgres", "--auth=trust", "-E", "UTF8",
                                      "--no-sync", "--locale=C"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       cwd=self.dir)
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\n")
            for address in self.addresses:
                f.write(f"host all +{PASSWORD_GROUP} {address}/32 scram-sha-256\n"
                        f"host all all {address}/32 trust\n")
        self.port = free_port()

    def start(self, timeout=30):
        """Starts the server (initialising the folder the first time) and
        waits until it accepts connections.  A restart keeps the port; the
        first start picks another free port if its port was taken
        meanwhile."""
        if self.proc and self.proc.poll() is None:
            return
        first = not self.started
        if self.dir is None:
            self._init()
        for _ in range(5):
            if self._launch(timeout):
                self.started = True
                return
            if not first:
                break
            self.port = free_port()
        raise RuntimeError(f"postgres could not listen on 127.0.0.1:{self.port}: {self.log_text()}")

    def _launch(self, timeout):
        """True once this folder's server answers on self.port; False when
        it could not take the port."""
        argv = [os.path.join(self.bindir, "postgres"), "-D", self.data, "-p", str(self.port),
                "-k", self.sockets, "-c", "listen_addresses=" + ",".join(self.addresses),
                "-c", "max_connections=200", "-c", f"fsync={'on' if self.fsync else 'off'}",
                "-c", "synchronous_commit=" + ("on" if self.fsync else "off")]
        self.log = open(self.log_path, "ab")
        log_start = self.log.tell()
        self.proc = subprocess.Popen(self._as_user(argv), stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.dir)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                text = self.log_text(log_start)
                self.stop()
                if "could not bind" in text or "could not create any TCP/IP sockets" in text:
                    return False
                raise RuntimeError(f"postgres exited: {text}")
            ready = subprocess.run([os.path.join(self.bindir, "pg_isready"), "-q", "-h", "127.0.0.1",
                                    "-p", str(self.port)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            if ready.returncode == 0 and self.proc.poll() is None:
                # The server on the port must be this one, not another test's.
                if os.path.realpath(self.psql("postgres", "SHOW data_directory")) != os.path.realpath(self.data):
                    self.stop()
                    return False
                self.psql("postgres", f"DO $$ BEGIN CREATE ROLE {PASSWORD_GROUP} NOLOGIN; "
                                      "EXCEPTION WHEN duplicate_object THEN NULL; END $$")
                return True
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"postgres did not become ready within {timeout}s: {self.log_text(log_start)}")

    def stop(self, timeout=30):
        """Stops the server (fast shutdown: SIGINT to its pid)."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGQUIT)
                self.proc.wait(timeout)
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def close(self):
        self.stop()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def log_text(self, since=0):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(since)
                return f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""

    # -- use ----------------------------------------------------------------
    def uri(self, database="postgres", user="postgres", host="127.0.0.1"):
        return f"postgresql://{user}@{host}:{self.port}/{database}"

    def psql(self, database, sql):
        """Runs SQL as the superuser; gives its unaligned output."""
        out = subprocess.run([os.path.join(self.bindir, "psql"), "-X", "-q", "-A", "-t",
                              "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.port),
                              "-U", "postgres", "-d", database, "-c", sql],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if out.returncode != 0:
            raise RuntimeError(f"psql: {out.stderr.strip()}")
        return out.stdout.strip()

    def create_database(self, name, owner="postgres"):
        self.psql("postgres", f'CREATE DATABASE "{name}" OWNER "{owner}"')

    def create_user(self, name, password):
        """A role that logs in only with its password (scram-sha-256)."""
        quoted = password.replace("'", "''")
        self.psql("postgres", f"CREATE ROLE \"{name}\" LOGIN PASSWORD '{quoted}' IN ROLE {PASSWORD_GROUP}")


def serve():
    try:
        pg = PostgreSQL()
    except Unavailable as e:
        print(f"skip {e}", flush=True)
        return 0
    try:
        pg.start()
    except Exception as e:  # noqa: BLE001 - reported to the fixture
        print(f"error {e}".replace("\n", " "), flush=True)
        pg.close()
        return 1
    print(f"ready {pg.port}", flush=True)
    try:
        for line in sys.stdin:
            words = line.split(None, 2)
            if not words:
                continue
            try:
                if words[0] == "createdb":
                    pg.create_database(*line.split()[1:3])
                    answer = ""
                elif words[0] == "user":
                    name, password = words[1], words[2].rstrip("\n")
                    pg.create_user(name, password)
                    answer = ""
                elif words[0] == "sql":
                    answer = pg.psql(words[1], words[2]).replace("\n", " ")
                elif words[0] == "stop":
                    pg.stop()
                    answer = ""
                elif words[0] == "start":
                    pg.start()
                    answer = ""
                else:
                    raise ValueError(f"unknown command {words[0]}")
                print(f"ok {answer}".rstrip(), flush=True)
            except Exception as e:  # noqa: BLE001 - reported to the fixture
                print(f"error {e}".replace("\n", " "), flush=True)
    finally:
        pg.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        sys.exit(serve())
    print(__doc__)
    sys.exit(64)
