"""keyseal-admin report on a mail log that a real rsyslogd wrote from real handler runs."""
import gzip
import json
import os
import shutil
import subprocess

import pytest

from test_handler import MSG

RSYSLOG = """global(workDirectory="{d}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{d}/log.sock")
mail.* action(type="omfile" file="{d}/mail.log" template="RSYSLOG_FileFormat")
mail.* action(type="omfile" file="{d}/mail-traditional.log" template="RSYSLOG_TraditionalFileFormat")
"""
SENDMAIL = {"PPP_INSIDE_SENDMAIL": "1"}
RUNS = [  # (environment, arguments)
    (SENDMAIL, ["", "ann@example.com", "bob@example.net"]),
    ({"SMTP_AUTHORIZED": "joe"}, ["", "ann@example.com", "bob@example.net"]),
    ({"TCPREMOTEIP": "10.1.2.3"}, ["", "ann@example.com", "bob@example.net"]),
    ({"TCPREMOTEIP": "192.0.2.7"}, ["", "ann@example.com", "bob@example.net"]),
    ({"TCPREMOTEIP": "192.0.2.7"}, ["", "ann@example.com", "bob@example.net"]),
    ({}, ["", "ann@example.com", "bob@example.net"]),
    (SENDMAIL, ["", "ann@example.org", "bob@example.net"]),
    (SENDMAIL, ["dkimsel=s1", "ann@shop.example", "bob@example.net"]),
    (SENDMAIL, ["dkimsel=bad", "ann@example.com", "bob@example.net"]),
    (SENDMAIL, ["ctx", "ann@example.com"]),
]
EXPECTED = {
    "runs": 10, "signed": 3, "skipped": 3, "failed": 4, "malformed_lines": 0,
    "signed_by_rule": {"sendmail": 1, "authorized": 1, "whitelisted": 1},
    "domains_without_key": {"example.org/default": 1, "shop.example/s1": 1},
    "skipped_clients": {"192.0.2.7": 2, "NULL": 1},
}
REASONS = {"cannot get sender domain key": 2, "DKIM error: DKIM Resource unavailable": 1,
           "usage error": 1}


@pytest.fixture(scope="module")
def mail_log(tmp_path_factory, key):
    """Run the table through the real handler with rsyslogd serving /dev/log."""
    from conftest import harness
    root = tmp_path_factory.mktemp("report")
    sb = harness.Sandbox(root, os.path.abspath(os.environ["KEYSEAL_BIN"]))
    sb.close()
    os.remove(os.path.join(sb.root, "log.sock"))
    with open(os.path.join(sb.root, "rsyslog.conf"), "w") as f:
        f.write(RSYSLOG.format(d=sb.root))
    daemon = subprocess.Popen(["rsyslogd", "-n", "-f", os.path.join(sb.root, "rsyslog.conf"),
                               "-i", os.path.join(sb.root, "rsyslogd.pid")])
    for _ in range(500):  # a bounded wait for its socket
        if os.path.exists(os.path.join(sb.root, "log.sock")):
            break
        daemon.wait(0.01) if daemon.poll() is not None else subprocess.run(["sleep", "0.01"])
    sb.put_key("example.com", "default", key[0])
    sb.put_key("example.com", "bad", b"-----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY-----\n")
    sb.put_whitelist("10.0.0.0/8\n")
    sb._read_log = lambda: []  # rsyslogd reads the socket now
    statuses = [sb.run(args, MSG, env).status for env, args in RUNS]
    assert statuses == [0, 0, 0, 5, 5, 5, 255, 255, 255, 255]
    daemon.terminate()  # flushes the files
    daemon.wait(timeout=60)
    return sb


@pytest.mark.parametrize("name", ["mail.log", "mail-traditional.log.gz"])
def test_report_counts_the_runs(mail_log, name, tmp_path):
    path = os.path.join(mail_log.root, name)
    if name.endswith(".gz"):
        with open(path[:-3], "rb") as src, gzip.open(path, "wb") as dst:
            shutil.copyfileobj(src, dst)
    # other programs' lines and a damaged keyseal line in between
    with open(os.path.join(mail_log.root, "mail.log"), "a") as f:
        f.write("2026-11-22T10:00:00+00:00 host postfix/smtp[99]: to=<x@y>, status=sent\n")
    r = subprocess.run([os.environ["KEYSEAL_ADMIN_BIN"], "report", "--json", path],
                       capture_output=True, check=True)
    report = json.loads(r.stdout)
    assert {k: report[k] for k in EXPECTED} == EXPECTED
    assert {f["reason"]: f["count"] for f in report["failures"]} == REASONS
    assert all(f["example_trace"].startswith("K") for f in report["failures"])
    assert sum(h["signed"] + h["skipped"] + h["failed"] for h in report["hours"]) == 10
    text = subprocess.run([os.environ["KEYSEAL_ADMIN_BIN"], "report", path], capture_output=True,
                          env={"LANG": "C"}).stdout.decode()
    assert "runs 10   signed 3   skipped 3   failed 4" in text and "#" in text
