"""A real OpenLDAP server (slapd, back-mdb) for the tests: its own
configuration and database in a temporary folder, on a free loopback port,
run as the current user, or as nobody/nogroup when that is root.  The
database is loaded with slapadd from a generated LDIF."""

import os
import pwd
import shutil
import signal
import subprocess
import time

import gwtest

SUFFIX = "dc=example,dc=org"
ADMIN = "cn=admin," + SUFFIX
PASSWORD = "secret-of-the-test"
PEOPLE = "ou=people," + SUFFIX
SLAPD = shutil.which("slapd") or "/usr/sbin/slapd"
SLAPADD = shutil.which("slapadd") or "/usr/sbin/slapadd"
LDAPMODIFY = shutil.which("ldapmodify")


def missing():
    """Why no server can be started here, or None."""
    for tool in (SLAPD, SLAPADD):
        if not os.path.exists(tool):
            return f"{tool} is not installed (Debian: slapd)"
    if not LDAPMODIFY:
        return "ldapmodify is not installed (Debian: ldap-utils)"
    if not os.path.exists("/usr/lib/ldap/back_mdb.so"):
        return "slapd's back-mdb module is missing (/usr/lib/ldap/back_mdb.so)"
    return None


def group_dn(name):
    return f"cn={name},ou=groups,{SUFFIX}"


def person_ldif(uid, name, cards=(), groups=()):
    lines = [f"dn: uid={uid},{PEOPLE}", "objectClass: inetOrgPerson", f"uid: {uid}", f"cn: {name}", f"sn: {name}"]
    lines += [f"carLicense: {c}" for c in cards]
    lines += [f"seeAlso: {group_dn(g)}" for g in groups]
    return "\n".join(lines) + "\n"


class Slapd:
    def __init__(self, workdir, people_ldif):
        self.dir = os.path.join(workdir, "slapd")
        os.makedirs(os.path.join(self.dir, "db"))
        self.port = gwtest.free_port()
        self.url = f"ldap://127.0.0.1:{self.port}"
        conf = os.path.join(self.dir, "slapd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "include /etc/ldap/schema/core.schema",
                "include /etc/ldap/schema/cosine.schema",
                "include /etc/ldap/schema/inetorgperson.schema",
                f"pidfile {self.dir}/slapd.pid",
                "modulepath /usr/lib/ldap",
                "moduleload back_mdb",
                "sizelimit unlimited",
                "database mdb",
                f'suffix "{SUFFIX}"',
                f'rootdn "{ADMIN}"',
                f"rootpw {PASSWORD}",
                f"directory {self.dir}/db",
                "maxsize 104857600", ""]))
        self.conf = conf
        base = (f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\no: example\ndc: example\n\n"
                f"dn: {PEOPLE}\nobjectClass: organizationalUnit\nou: people\n\n")
        ldif = os.path.join(self.dir, "load.ldif")
        with open(ldif, "w") as f:
            f.write(base + people_ldif)
        subprocess.run([SLAPADD, "-q", "-f", conf, "-l", ldif], check=True, capture_output=True, timeout=120)
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for root, dirs, files in os.walk(self.dir):
                for n in dirs + files:
                    os.chown(os.path.join(root, n), nobody.pw_uid, nobody.pw_gid)
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            os.chmod(workdir, 0o711)  # nobody passes through to its own folder
            self.as_user = ["-u", "nobody", "-g", "nogroup"]
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([SLAPD, "-d", "0", "-f", self.conf, "-h", self.url + "/"] + self.as_user,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        gwtest.wait_until(self._answers, 20, 0.1, "slapd answering")

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("slapd ended: " + self.proc.stderr.read().decode(errors="replace")[-2000:])
        r = subprocess.run(["ldapsearch", "-x", "-H", self.url, "-D", ADMIN, "-w", PASSWORD, "-b", SUFFIX,
                            "-s", "base", "-o", "nettimeout=2", "dn"], capture_output=True, timeout=10)
        return r.returncode == 0

    def modify(self, ldif):
        subprocess.run([LDAPMODIFY, "-x", "-H", self.url, "-D", ADMIN, "-w", PASSWORD, "-o", "nettimeout=5"],
                       input=ldif.encode(), check=True, capture_output=True, timeout=60)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(timeout=15)
        if self.proc:
            self.proc.stderr.close()
        self.proc = None
