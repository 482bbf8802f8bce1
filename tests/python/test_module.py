import os
import subprocess
import sys
import textwrap


def test_extension_imports_under_the_package_name():
    from korvel import _korvel

    assert _korvel.__name__ == "korvel._korvel"


def test_import_starts_no_thread():
    # Native threads are invisible to `threading`; count the process's kernel tasks instead.
    code = textwrap.dedent(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import korvel._korvel
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                         cwd=os.path.dirname(__file__))
    before, after = out.stdout.split()
    assert before == after


CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TINY_APP = textwrap.dedent(
    """
    import os
    from korvel import Korvel

    app = Korvel(os.environ["TINY_APP_DB"])

    @app.task(name="once")
    def once():
        app.engine.request_shutdown()
        return 1

    if not os.environ.get("TINY_APP_NO_ENQUEUE"):
        once.enqueue()
    """
)


# An interpreter started in the checkout (the README's worker command) imports the installed
# package, not the sources, which hold no built engine.
def test_the_worker_command_run_in_the_checkout_imports_the_installed_package_and_runs_a_job(tmp_path):
    (tmp_path / "tiny_app.py").write_text(TINY_APP)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PYTHONPATH=str(tmp_path), TINY_APP_DB=str(tmp_path / "tiny.db"))
    imported = subprocess.run([sys.executable, "-c", "import korvel, korvel._korvel"],
                              cwd=CHECKOUT, env=env, capture_output=True, text=True, timeout=60)
    assert imported.returncode == 0, imported.stderr
    worker = subprocess.run([sys.executable, "-m", "korvel.worker", "tiny_app:app", "--worker-id", "w1"],
                            cwd=CHECKOUT, env=env, capture_output=True, text=True, timeout=120)
    assert worker.returncode == 0, worker.stderr[-3000:]
    env["TINY_APP_NO_ENQUEUE"] = "1"
    counted = subprocess.run([sys.executable, "-c", "from tiny_app import app; print(app.engine.stats()['completed'])"],
                             cwd=CHECKOUT, env=env, capture_output=True, text=True, timeout=60)
    assert counted.stdout.split() == ["1"], counted.stderr
