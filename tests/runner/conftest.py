import pytest


@pytest.fixture
def fake_interpreter(tmp_path, monkeypatch):
    """Runs the children with a shell script in place of Python: use(body)."""
    def use(body, name="fake_python"):
        fake = tmp_path / name
        fake.write_text("#!/bin/sh\n" + body)
        fake.chmod(0o755)
        monkeypatch.setenv("PYTHON_INTERPRETER", str(fake))
        return fake
    return use
