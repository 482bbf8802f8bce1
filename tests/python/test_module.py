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
