"""Executor: attaching to a scheduler stand-in over TCP and a Unix socket, the hello and the
refusals, running and declining jobs, draining, and wait/shutdown from two threads."""

import json
import os
import pathlib
import pickle
import subprocess
import sys
import threading

import cloudpickle
import pytest

import korvel.log_config
from korvel import _korvel

from relay_standin import StandIn, job_frame
from worker_support import payload, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def children(monkeypatch):
    monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("KORVEL_PYTHON", sys.executable)
    monkeypatch.delenv("PREFORK_TEST_DB", raising=False)


@pytest.fixture
def standins():
    made = []

    def make(**kwargs):
        s = StandIn(**kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def attach(standin, tasks=("whoami",), **kwargs):
    kwargs.setdefault("executor_id", "w1")
    return _korvel.Executor(standin.address, "prefork_app:app", list(tasks), 1, **kwargs)


def test_the_hello_and_the_attached_identities(children, standins):
    s = standins()
    exe = attach(s, token="s3cret")
    try:
        assert s.hello_line == (
            b'{"type":"hello","executor_id":"w1","sdk":"python","version":"2.1.0","tasks":["whoami"],"slots":1,'
            b'"protocol_version":1,"capabilities":["steps","lease"],"token":"s3cret"}\n')
        assert (exe.scheduler_id, exe.executor_id, exe.peer) == ("sched-1", "w1", f"tcp:127.0.0.1:{s.port}")
        assert exe.is_running() and exe.wait(0) is False
    finally:
        exe.shutdown()
    assert exe.shutdown() is None
    assert exe.wait(0) is True and exe.is_running() is False


def test_a_generated_executor_id_is_a_uuid7(children, standins):
    s = standins()
    exe = _korvel.Executor(s.address, "prefork_app:app", ["whoami"], 1)
    try:
        assert exe.executor_id.startswith("python-executor-")
        uuid = exe.executor_id[len("python-executor-"):]
        assert len(uuid) == 36 and uuid[14] == "7"
        assert b'"token"' not in s.hello_line
    finally:
        exe.shutdown()


@pytest.mark.parametrize("reply, text", [
    ("close", "the scheduler refused the attach (check the attach token)"),
    ("proto2", "could not attach to tcp://127.0.0.1:{port}: protocol version mismatch: we speak 1, peer speaks 2"),
    ("job", "could not attach to tcp://127.0.0.1:{port}: expected a hello_ack frame"),
])
def test_refused_attaches(children, standins, reply, text):
    s = standins(reply=reply)
    with pytest.raises(RuntimeError) as raised:
        attach(s)
    assert str(raised.value) == text.format(port=s.port)


@pytest.mark.parametrize("args, error, text", [
    (("7000", "app", ["t"], 1), RuntimeError,
     "'7000' has no port \u2014 an attach address looks like host:port or unix:/run/korvel.sock"),
    (("unix:", "app", ["t"], 1), RuntimeError, "a unix attach address needs a socket path, e.g. unix:/run/korvel.sock"),
    ((" \t", "app", ["t"], 1), RuntimeError, "an attach address must not be empty"),
    (("tcp://127.0.0.1:7000", "app", ["t"], 1, None, None, None, None, "/k.pem"), RuntimeError,
     "could not reach the scheduler at tcp://127.0.0.1:7000: TLS options are set, but 'tcp://127.0.0.1:7000' is a "
     "plaintext address \u2014 dial tls://127.0.0.1:7000 instead"),
    (("unix:/tmp/x.sock", "app", ["t"], 1, None, None, "/ca.pem"), RuntimeError,
     "could not reach the scheduler at unix:/tmp/x.sock: TLS options are set, but unix:/tmp/x.sock is a local socket "
     "that TLS does not apply to"),
    ((":7000", "app", [], 0), ValueError, "slots must be at least 1"),
    ((":7000", "app", [], 1), ValueError,
     "no tasks are registered on this app, so the executor would never be sent any work"),
])
def test_bad_arguments_fail_before_any_connection(args, error, text):
    with pytest.raises(error) as raised:
        _korvel.Executor(*args)
    assert str(raised.value) == text


def test_tasks_given_as_a_text_are_refused():
    with pytest.raises(TypeError):
        _korvel.Executor(":7000", "app", "t", 1)


def test_jobs_run_over_a_unix_socket_and_are_declined_once_draining(children, standins, tmp_path):
    s = standins(unix_path=str(tmp_path / "sched.sock"))
    exe = attach(s, tasks=["whoami", "send_email"])
    try:
        assert exe.peer == "unix:" + str(tmp_path / "sched.sock") or exe.peer == "unix:unnamed"
        s.send(job_frame("j1", "whoami", payload(), lease="L1"), payload())
        line, header, trailing = s.next()
        assert header["type"] == "success" and header["job_id"] == "j1" and header["lease"] == "L1"
        pid, owner, argv = cloudpickle.loads(trailing)
        assert pid != os.getpid() and owner is None and argv == ["prefork_app:app"]

        exe.stop()
        assert exe.wait(0) is True and exe.is_running() is False
        assert s.next(kind="heartbeat")[1]["free_slots"] == 0
        s.send(job_frame("j2", "send_email", b"", lease="L2", retry_count=1, max_retries=5))
        line, header, _ = s.next()
        assert line == ('{"type":"failure","job_id":"j2","error":"executor did not run \'send_email\': the executor is '
                        'draining","retry_count":1,"max_retries":5,"task_name":"send_email","wall_time_ns":0,'
                        '"should_retry":true,"timed_out":false,"lease":"L2"}')
    finally:
        exe.shutdown()


def test_wait_without_limit_and_shutdown_on_two_threads(children, standins):
    s = standins()
    exe = attach(s)
    waited = []
    waiter = threading.Thread(target=lambda: waited.append(exe.wait(2**64 - 1)))
    waiter.start()
    exe.shutdown()
    waiter.join(30)
    assert not waiter.is_alive() and waited == [True]


def test_the_scheduler_closing_ends_the_session(children, standins):
    s = standins()
    exe = attach(s)
    try:
        s.close()
        while not exe.wait(50):
            pass
        assert exe.is_running() is False
    finally:
        exe.shutdown()


def test_step_commits_travel_to_the_scheduler_and_back(children, standins):
    s = standins(capabilities=["lease", "steps"])
    exe = attach(s, tasks=["stepped"])
    try:
        s.send(job_frame("j1", "stepped", payload(), lease="L1"), payload())
        for seq, key in enumerate(["a#0", "b#0"]):
            line, header, trailing = s.next()
            assert (header["type"], header["seq"], header["step_key"], header["kind"], header["lease"]) == (
                "step_commit", seq, key, "run", "L1")
            assert "wake_at" not in header and header["payload_len"] == len(trailing)
            s.send({"type": "step_ack", "job_id": "j1", "seq": seq, "ok": True, "already": False})
        line, header, trailing = s.next()
        assert header["type"] == "success" and cloudpickle.loads(trailing) == "first-second"

        # A retry replays the recorded step from the snapshot and commits only the next one.
        first = pickle.dumps("first", protocol=pickle.HIGHEST_PROTOCOL)
        meta = json.dumps([{"seq": 0, "step_key": "a#0", "kind": "run", "result_len": len(first), "wake_at": None,
                            "created_at": 1}], separators=(",", ":")).encode() + b"\n"
        s.send({"type": "job_steps", "job_id": "j2", "payload_len": len(meta) + len(first)}, meta + first)
        s.send(job_frame("j2", "stepped", payload(), retry_count=1), payload())
        line, header, trailing = s.next()
        assert (header["type"], header["seq"], header["step_key"]) == ("step_commit", 1, "b#0")
        s.send({"type": "step_ack", "job_id": "j2", "seq": 1, "ok": False, "failure": "superseded"})
        line, header, trailing = s.next()
        assert header["type"] == "failure"
        assert header["error"].startswith("korvel.steps.errors.StepSupersededError: execution claim lost for job j2")
    finally:
        exe.shutdown()


@pytest.mark.parametrize("capabilities, relayed", [(["lease", "side_channel"], True), (["lease"], False)])
def test_progress_and_log_lines_precede_the_outcome_when_the_scheduler_takes_them(children, standins, capabilities,
                                                                                  relayed):
    s = standins(capabilities=capabilities)
    exe = attach(s, tasks=["reports"])
    try:
        s.send(job_frame("j1", "reports", payload(), lease="L1"), payload())
        frames = [s.next() for _ in range(4 if relayed else 1)]
        assert [(line, trailing) for line, _, trailing in frames[:-1]] == [
            ('{"type":"progress","job_id":"j1","progress":40,"lease":"L1"}', b""),
            ('{"type":"task_log","job_id":"j1","task_name":"reports","level":"info","message":"halfway",'
             '"extra_len":8,"lease":"L1"}', "d\u00e9tails".encode()),
            ('{"type":"task_log","job_id":"j1","task_name":"reports","level":"warning","message":"no extra",'
             '"extra_len":null,"lease":"L1"}', b""),
        ][:len(frames) - 1]
        assert frames[-1][1]["type"] == "success" and cloudpickle.loads(frames[-1][2]) == "reported"
    finally:
        exe.shutdown()


def test_a_log_extra_that_is_not_utf8_reaches_the_scheduler_as_replacement_characters(children, standins):
    s = standins(capabilities=["lease", "side_channel"])
    exe = attach(s, tasks=["raw_extra"])
    try:
        s.send(job_frame("j1", "raw_extra", payload()), payload())
        line, header, trailing = s.next()
        assert (header["type"], header["message"], header["extra_len"]) == ("task_log", "raw bytes", 11)
        assert trailing == "caf\ufffd \ufffd!".encode()
        assert s.next()[1]["type"] == "success"
    finally:
        exe.shutdown()


def test_texts_longer_than_a_frame_header_pass_through_the_executor_both_ways(children, standins):
    """1 MiB of metadata sent after the payload reaches the task; a long log line and a long error
    come back after their frame's own bytes."""
    s = standins(capabilities=["lease", "side_channel"])
    exe = attach(s, tasks=["metadata_size", "logs_at_length", "fails_at_length"])
    try:
        metadata = json.dumps({"blob": "m" * (1 << 20)}).encode()
        header = job_frame("j1", "metadata_size", payload())
        del header["metadata"]
        header["metadata_len"] = len(metadata)
        s.send(header, payload() + metadata)
        line, header, trailing = s.next()
        assert header["type"] == "success" and cloudpickle.loads(trailing) == len(metadata)

        s.send(job_frame("j2", "logs_at_length", payload(100_000)), payload(100_000))
        line, header, trailing = s.next()
        assert len(line) < 65536 and (header["type"], header["message_len"], trailing) == ("task_log", 100_000, b"")
        assert header["message"] == "l" * 100_000
        assert s.next()[1]["type"] == "success"

        s.send(job_frame("j3", "fails_at_length", payload(200_000)), payload(200_000))
        line, header, trailing = s.next()
        assert len(line) < 65536 and header["type"] == "failure" and "error" not in json.loads(line)
        assert header["error"].startswith("ValueError: " + "e" * 200_000 + "\n")
    finally:
        exe.shutdown()


# A module only on the import path of the process that starts the executor, not on its children's own.
ONLY_ON_SYS_PATH_APP = """
def answer():
    return 42


app = {"answer": answer}
"""


def test_children_import_with_the_executors_import_path_and_a_failed_import_is_named(children, standins, tmp_path,
                                                                                  monkeypatch, caplog):
    korvel.log_config.configure()
    caplog.set_level("ERROR", logger="_korvel.prefork")
    (tmp_path / "only_on_sys_path.py").write_text(ONLY_ON_SYS_PATH_APP)
    monkeypatch.syspath_prepend(str(tmp_path))
    s = standins()
    exe = _korvel.Executor(s.address, "only_on_sys_path:app", ["answer"], 1)
    try:
        s.send(job_frame("j1", "answer", payload()), payload())
        line, header, trailing = s.next()
        assert header["type"] == "success" and cloudpickle.loads(trailing) == 42
    finally:
        exe.shutdown()

    broken = standins()
    exe = _korvel.Executor(broken.address, "no_such_app_module:app", ["answer"], 1)
    try:
        wait_for(lambda: "[korvel] failed to spawn prefork child 0: child could not load the app "
                         "'no_such_app_module:app': ModuleNotFoundError: No module named 'no_such_app_module'"
                 in [r.getMessage() for r in caplog.records])
    finally:
        exe.shutdown()


def test_unknown_frames_are_skipped_by_their_length_and_warned_once_per_kind(children, standins, caplog):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    s = standins()
    exe = attach(s)
    try:
        # The trailing bytes look like a job frame: only skipping exactly 25 bytes keeps them out.
        decoy = b'{"type":"shutdown"}\n12345'
        for _ in range(2):
            s.send({"type": "mystery", "payload_len": len(decoy)}, decoy)
        s.send({"type": "riddle"})
        s.send(job_frame("j1", "whoami", payload()), payload())
        assert s.next()[1]["type"] == "success"
        warning = "[korvel] scheduler sent a '{}' frame executor w1 does not know; ignoring it (upgrade the executor to use it)"
        wait_for(lambda: warning.format("riddle") in [r.getMessage() for r in caplog.records])
        assert [r.getMessage() for r in caplog.records].count(warning.format("mystery")) == 1
    finally:
        exe.shutdown()


@pytest.mark.parametrize("bad", [
    b"not json\n",
    b'{"type":"job","id":"j","id":"k","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,'
    b'"queue":"q","timeout_ms":0}\n',
    b'{"type":"cancel","job_id":"j","x":' + b"[" * 200 + b"]" * 200 + b"}\n",
    b'{"type":"job","id":"j","task_name":"t","payload_len":67108865,"retry_count":0,"max_retries":0,'
    b'"queue":"q","timeout_ms":0}\n',
    b'{"type":"step_ack","job_id":"j","seq":4294967296,"ok":true,"already":false}\n',
    b'{"type":"job","id":"j","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,'
    b'"queue":"q","timeout_ms":0,"metadata":"{}","metadata_len":2}\n{}',
    b'{"type":"job","id":"j","task_name":"t","payload_len":67108864,"retry_count":0,"max_retries":0,'
    b'"queue":"q","timeout_ms":0,"metadata_len":1}\n',
])
def test_a_hostile_scheduler_frame_ends_the_link_with_a_log_line(children, standins, caplog, bad):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    s = standins()
    exe = attach(s)
    try:
        s.connected.wait(10)
        s.conn.sendall(bad)
        wait_for(lambda: exe.wait(50))
        assert exe.is_running() is False
        wait_for(lambda: any(r.getMessage().startswith("[korvel] executor w1 read error: ") for r in caplog.records))
    finally:
        exe.shutdown()


def test_a_job_whose_step_snapshot_cannot_be_read_is_failed_without_running(children, standins):
    s = standins(capabilities=["lease", "steps"])
    exe = attach(s, tasks=["stepped"])
    try:
        s.send({"type": "job_steps", "job_id": "j1", "payload_len": 4}, b"junk")
        s.send(job_frame("j1", "stepped", payload(), lease="L1"), payload())
        line, header, _ = s.next()
        assert (header["type"], header["job_id"], header["should_retry"], header["lease"]) == ("failure", "j1", True, "L1")
        assert header["error"].startswith("the steps job j1 already committed could not be read, so it was not "
                                          "dispatched: ")
        assert not any(item[1]["type"] == "step_commit" for item in list(s.frames.queue) if item)
    finally:
        exe.shutdown()


def test_without_a_step_store_steps_are_refused_as_retryable(children, standins):
    s = standins(capabilities=["lease"])
    exe = attach(s, tasks=["stepped"])
    try:
        s.send(job_frame("j1", "stepped", payload()), payload())
        line, header, _ = s.next()
        assert header["type"] == "failure" and header["should_retry"] is True
        assert "the scheduler this executor is attached to offers no step store" in header["error"]
    finally:
        exe.shutdown()


@pytest.mark.parametrize("frame, text", [
    ('{"type":"cancel","job_id":"j"}', "durable steps need the job's own dispatch frame, not a control frame"),
    ("not json", "the dispatch frame could not be read back: malformed frame header: "),
])
def test_attached_steps_need_the_jobs_own_frame(frame, text):
    with pytest.raises(ValueError) as raised:
        _korvel.AttachedSteps(object(), frame, b"", True)
    assert str(raised.value).startswith(text)
    with pytest.raises(TypeError):
        _korvel.AttachedSteps(object(), '{"type":"shutdown"}', "text", True)


def make_ca(folder, name):
    """A throwaway CA and a server certificate for 127.0.0.1 it signed: (ca.pem, server.pem, server.key)."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem", "-days", "1", "-subj", f"/CN={name}")
    run("req", *ec, "-keyout", f"{name}-server.key", "-out", f"{name}-server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, f"{name}.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", f"{name}-server.csr", "-CA", f"{name}-ca.pem", "-CAkey", f"{name}-ca.key",
        "-CAcreateserial", "-out", f"{name}-server.pem", "-days", "1", "-extfile", f"{name}.ext")
    return tuple(os.path.join(folder, f"{name}-{part}") for part in ("ca.pem", "server.pem", "server.key"))


def test_tls_attach_verifies_the_scheduler_against_the_given_ca(children, standins, tmp_path):
    ca, cert, key = make_ca(str(tmp_path), "good")
    s = standins(tls=(cert, key))
    exe = _korvel.Executor("tls://" + s.address, "prefork_app:app", ["whoami"], 1, executor_id="w1",
                           tls_ca=pathlib.Path(ca))
    try:
        assert exe.peer == f"tls:127.0.0.1:{s.port}"
        assert s.hello_line.startswith(b'{"type":"hello","executor_id":"w1"')
        s.send(job_frame("j1", "whoami", payload()), payload())
        line, header, trailing = s.next()
        assert header["type"] == "success" and cloudpickle.loads(trailing)[0] != os.getpid()
    finally:
        exe.shutdown()


def test_tls_client_certificates_authenticate_the_executor(children, standins, tmp_path):
    ca, cert, key = make_ca(str(tmp_path), "mutual")
    folder = str(tmp_path)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for args in (["req", *ec, "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=executor-w1"],
                 ["x509", "-req", "-in", "client.csr", "-CA", ca, "-CAkey", ca.replace("ca.pem", "ca.key"),
                  "-CAcreateserial", "-out", "client.pem", "-days", "1"]):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    s = standins(tls=(cert, key, ca))
    exe = _korvel.Executor("tls://" + s.address, "prefork_app:app", ["whoami"], 1, executor_id="w1", tls_ca=ca,
                           tls_cert=os.path.join(folder, "client.pem"), tls_key=os.path.join(folder, "client.key"))
    try:
        assert s.client_subject == {"commonName": "executor-w1"}
    finally:
        exe.shutdown()
    refusing = standins(tls=(cert, key, ca))
    with pytest.raises(RuntimeError):
        _korvel.Executor("tls://" + refusing.address, "prefork_app:app", ["whoami"], 1, tls_ca=ca)


def test_tls_refuses_a_scheduler_another_ca_signed(children, standins, tmp_path):
    _, cert, key = make_ca(str(tmp_path), "server")
    other_ca, _, _ = make_ca(str(tmp_path), "other")
    s = standins(tls=(cert, key))
    with pytest.raises(RuntimeError) as raised:
        _korvel.Executor("tls://" + s.address, "app", ["t"], 1, tls_ca=other_ca)
    assert str(raised.value).startswith(f"could not reach the scheduler at tls://127.0.0.1:{s.port}: ")
    assert "certificate" in str(raised.value)


@pytest.mark.parametrize("options, text", [
    (dict(tls_cert="/c.pem"), "a client certificate and its key are set together or not at all"),
    (dict(tls_ca="/nonexistent/ca.pem", tls_cert="/c.pem"), "/nonexistent/ca.pem: No such file or directory"),
])
def test_tls_options_are_checked_before_connecting(options, text):
    with pytest.raises(RuntimeError) as raised:
        _korvel.Executor("tls://:7000", "app", ["t"], 1, **options)
    assert str(raised.value) == "could not reach the scheduler at tls://127.0.0.1:7000: " + text


@pytest.mark.parametrize("option", ["tls_ca", "tls_key"])
def test_a_tls_file_that_is_a_fifo_is_refused_at_once(tmp_path, option):
    ca, cert, key = make_ca(str(tmp_path), "good")
    fifo = str(tmp_path / "fifo.pem")
    os.mkfifo(fifo)
    options = {"tls_ca": ca, "tls_cert": cert, "tls_key": key, option: fifo}
    # Were the FIFO opened and read, the call would wait for a writer: this one ends such a wait,
    # so a regression fails on the text below instead of hanging the run.
    done = threading.Event()

    def release_a_waiting_reader():
        if not done.wait(30):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))

    releaser = threading.Thread(target=release_a_waiting_reader, daemon=True)
    releaser.start()
    try:
        with pytest.raises(RuntimeError) as raised:
            _korvel.Executor("tls://:7000", "app", ["t"], 1, **options)
    finally:
        done.set()
        releaser.join()
    assert str(raised.value) == f"could not reach the scheduler at tls://127.0.0.1:7000: {fifo}: not a regular file but a FIFO"


EXECUTOR_PROCESS = """
import sys, time
from korvel import _korvel
exe = _korvel.Executor(sys.argv[1], "prefork_app:app", ["sleep_for", "whoami"], 2, executor_id="w1")
print("attached", flush=True)
time.sleep(3600)
"""


# The children of an executor process end with it when it is killed outright (kill -9), also when
# KORVEL_PYTHON names a wrapper that runs python as its own child (the child's parent is then the
# wrapper's shell); a job runs there first.
@pytest.mark.parametrize("wrapped", [False, True], ids=["python", "non-exec-wrapper"])
def test_the_children_of_an_executor_killed_outright_end_with_it(children, standins, tmp_path, wrapped):
    from test_worker_exits import line_within
    from test_worker_prefork import descendants_of, kill_outright, non_exec_wrapper

    s = standins()
    env = {**os.environ, "PREFORK_TEST_DB": str(tmp_path / "q.db")}
    if wrapped:
        env["KORVEL_PYTHON"] = non_exec_wrapper(tmp_path)
    executor = subprocess.Popen([sys.executable, "-c", EXECUTOR_PROCESS, s.address], env=env, stdout=subprocess.PIPE,
                                text=True)
    below = {}
    try:
        assert line_within(executor.stdout, 60) == "attached"
        s.send(job_frame("j1", "whoami", payload(), lease="L1"), payload())
        answers = []
        wait_for(lambda: answers.append(s.frames.get(timeout=60)[1]) or answers[-1]["type"] != "heartbeat", 60)
        assert (answers[-1]["type"], answers[-1]["job_id"]) == ("success", "j1")
        s.send(job_frame("j2", "sleep_for", payload(3600), lease="L2"), payload(3600))
        wait_for(lambda: os.path.exists(str(tmp_path / "q.db") + ".j2.started"), 60)
        below = descendants_of(executor.pid)
        assert len(below) == (4 if wrapped else 2)
        kill_outright(executor, below, check=True)
    finally:
        kill_outright(executor, below)
