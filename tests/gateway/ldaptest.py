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


OPENSSL = shutil.which("openssl")


def missing_tls():
    """Why no server with TLS can be started here, or None."""
    return missing() or (None if OPENSSL else "openssl is not installed (Debian: openssl)")


def make_ca(folder, name):
    """A throwaway CA: (certificate, key) paths in folder."""
    cert, key = os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def issue(folder, ca, name, names):
    """A server certificate signed by ca for names (IP addresses or DNS
    names): (certificate, key) paths in folder."""
    cert, key, csr = (os.path.join(folder, f"{name}.{x}") for x in ("pem", "key", "csr"))
    ext = os.path.join(folder, f"{name}.ext")
    alt = ",".join(("IP:" if n[0].isdigit() else "DNS:") + n for n in names)
    with open(ext, "w") as f:
        f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "keyUsage=critical,digitalSignature\n")
    subprocess.run([OPENSSL, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={names[0]}"],
                   check=True, capture_output=True, timeout=60)
    subprocess.run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True, timeout=60)
    return cert, key


def group_dn(name):
    return f"cn={name},ou=groups,{SUFFIX}"


def person_ldif(uid, name, cards=(), groups=()):
    lines = [f"dn: uid={uid},{PEOPLE}", "objectClass: inetOrgPerson", f"uid: {uid}", f"cn: {name}", f"sn: {name}"]
    lines += [f"carLicense: {c}" for c in cards]
    lines += [f"seeAlso: {group_dn(g)}" for g in groups]
    return "\n".join(lines) + "\n"


class Slapd:
    """With tls=True, slapd also speaks TLS: StartTLS on url and ldaps on
    tls_url (and on 127.0.0.2, a name its certificate does not hold), with
    a certificate for 127.0.0.1 and localhost from a throwaway CA whose
    certificate is ca_file."""

    def __init__(self, workdir, people_ldif, tls=False):
        self.dir = os.path.join(workdir, "slapd")
        os.makedirs(os.path.join(self.dir, "db"))
        self.port = gwtest.free_port()
        self.url = f"ldap://127.0.0.1:{self.port}"
        self.listen = [self.url]
        tls_lines = []
        if tls:
            ca = make_ca(self.dir, "test-ca")
            server = issue(self.dir, ca, "server", ["127.0.0.1", "localhost"])
            self.ca_file = ca[0]
            self.tls_port = gwtest.free_port()
            self.tls_url = f"ldaps://127.0.0.1:{self.tls_port}"
            self.listen += [self.tls_url, f"ldaps://127.0.0.2:{self.tls_port}"]
            tls_lines = [f"TLSCACertificateFile {ca[0]}", f"TLSCertificateFile {server[0]}",
                         f"TLSCertificateKeyFile {server[1]}"]
        conf = os.path.join(self.dir, "slapd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "include /etc/ldap/schema/core.schema",
                "include /etc/ldap/schema/cosine.schema",
                "include /etc/ldap/schema/inetorgperson.schema",
                f"pidfile {self.dir}/slapd.pid",
            ] + tls_lines + [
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
        self.proc = subprocess.Popen([SLAPD, "-d", "0", "-f", self.conf, "-h", " ".join(u + "/" for u in self.listen)]
                                     + self.as_user,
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
