"""The built binary, linked and initialised as it ships, prints the reference
knock codes: the same derivation as the library the unit tests exercise."""

import os
import subprocess
from pathlib import Path

import pytest


def reference_rows():
    folder = os.environ.get("WICKETRY_TEST_VECTORS_DIR")
    if not folder:
        pytest.fail("WICKETRY_TEST_VECTORS_DIR must name the folder of knock-codes.tsv (ctest sets it)")
    rows = []
    for line in (Path(folder) / "knock-codes.tsv").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        psk_hex, port, period, t, window, _, code, note = line.split("\t")
        rows.append((bytes.fromhex(psk_hex), port, period, t, window, code, note))
    return rows


def test_every_reference_code_is_printed(knock_binary, tmp_path):
    rows = [row for row in reference_rows() if row[0]]  # the client refuses an empty key
    assert len(rows) >= 15
    key = tmp_path / "key"
    for psk, port, period, t, window, code, note in rows:
        key.write_bytes(psk + b"\n")
        key.chmod(0o600)
        done = subprocess.run([knock_binary, "code", "--port", port, "--period", period, "--time", t, "--lag", "0",
                               "--psk-file", key, "--verbose"], capture_output=True, text=True, timeout=10)
        assert done.returncode == 0, (note, done.stderr)
        assert done.stdout.splitlines()[:2] == [code, f"window: {window}"], note
