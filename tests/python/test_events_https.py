"""The HTTP sink over TLS against a loopback receiver whose certificate a throwaway CA, made here
with openssl, signed: refused while the CA is not trusted, delivered once the system store holds
it (a private mount namespace puts a bundle with the CA over the system bundle, for the worker's
process only)."""

import json
import os
import shutil
import ssl
import subprocess
import sys
import textwrap

import pytest

from events_support import Receiver, http_sink, queue_with, settled_total
from worker_support import payload, run_until

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")


def noop():
    return None


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture
def certificates(tmp_path):
    """A CA, and a server certificate for 127.0.0.1 signed by it; paths by name."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=korvel throwaway test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=tmp_path)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=tmp_path)
    (tmp_path / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=tmp_path)
    return {name: str(tmp_path / name) for name in ("ca.pem", "server.pem", "server.key")}


def server_context(certificates):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates["server.pem"], certificates["server.key"])
    return context


def test_a_receiver_signed_by_an_untrusted_ca_gets_nothing(db, certificates):
    with Receiver(tls=server_context(certificates)) as rx:
        queue = queue_with(db, http_sink(rx.url, filter={"types": ["job.completed"]},
                                         delivery={"max_attempts": 1}))
        queue.enqueue("t", payload())
        run_until(queue, {"t": noop}, [],
                  lambda: (s := queue.event_sink_stats()) and settled_total(s[0]) == 1, worker_id="w1")
        stats = queue.event_sink_stats()[0]
    assert (stats["delivered"], stats["dropped_failed"]) == (0, 1)
    assert rx.requests == []


WORKER_SCRIPT = """
    import json, sys
    from events_support import http_sink, queue_with, settled_total
    from worker_support import payload, run_until
    db, url = sys.argv[1], sys.argv[2]
    queue = queue_with(db, http_sink(url, filter={"types": ["job.completed"]}, delivery={"max_attempts": 1}))
    queue.enqueue("t", payload())
    run_until(queue, {"t": lambda: None}, [],
              lambda: (s := queue.event_sink_stats()) and settled_total(s[0]) == 1, worker_id="w1")
    print(json.dumps(queue.event_sink_stats()[0]))
"""


def test_a_receiver_signed_by_a_trusted_ca_gets_the_event(db, certificates, tmp_path):
    if not os.path.exists(SYSTEM_BUNDLE) or shutil.which("unshare") is None:
        pytest.skip("needs the system CA bundle and unshare")
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here (needs CAP_SYS_ADMIN)")
    bundle = tmp_path / "bundle.pem"
    with open(SYSTEM_BUNDLE) as system, open(certificates["ca.pem"]) as ca:
        bundle.write_text(system.read() + "\n" + ca.read())
    with Receiver(tls=server_context(certificates)) as rx:
        command = f'mount --bind "$1" {SYSTEM_BUNDLE} && shift && exec "$@"'
        out = subprocess.run(["unshare", "-m", "sh", "-c", command, "sh", str(bundle), sys.executable, "-c",
                              textwrap.dedent(WORKER_SCRIPT), db, rx.url],
                             capture_output=True, text=True, cwd=HERE, timeout=120)
        assert out.returncode == 0, out.stderr
        stats = json.loads(out.stdout.strip().splitlines()[-1])
        assert stats["delivered"] == 1
        [event] = rx.events()
    assert event["type"].endswith(".job.completed")
