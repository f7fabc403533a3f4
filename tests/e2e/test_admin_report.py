"""keyseal-admin report on a mail log that a real rsyslogd wrote from real handler runs."""
import gzip
import json
import os
import shutil
import subprocess

import pytest

from sandbox import harness
from test_handler import MSG, SENDMAIL

RSYSLOG = """global(workDirectory="{d}")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{d}/log.sock")
mail.* action(type="omfile" file="{d}/mail.log" template="RSYSLOG_FileFormat")
mail.* action(type="omfile" file="{d}/mail-traditional.log" template="RSYSLOG_TraditionalFileFormat")
"""
ANN = ["", "ann@example.com", "bob@example.net"]
RUNS = [  # (environment, arguments, exit status)
    (SENDMAIL, ANN, 0), ({"SMTP_AUTHORIZED": "joe"}, ANN, 0), ({"TCPREMOTEIP": "10.1.2.3"}, ANN, 0),
    ({"TCPREMOTEIP": "192.0.2.7"}, ANN, 5), ({"TCPREMOTEIP": "192.0.2.7"}, ANN, 5), ({}, ANN, 5),
    (SENDMAIL, ["", "ann@example.org", "b"], 255), (SENDMAIL, ["dkimsel=s1", "ann@shop.example", "b"], 255),
    (SENDMAIL, ["dkimsel=bad", "ann@example.com", "b"], 255), (SENDMAIL, ["ctx", "ann@example.com"], 255),
    (SENDMAIL, ["", "MAILER-DAEMON", "b"], 255)]
EXPECTED = {"runs": 11, "signed": 3, "skipped": 3, "failed": 5, "malformed_lines": 0,
            "signed_by_rule": {"sendmail": 1, "authorized": 1, "whitelisted": 1},
            "domains_without_key": {"example.org/default": 1, "shop.example/s1": 1}, "bounces": 1,
            "skipped_clients": {"192.0.2.7": 2}, "skipped_without_address": 1}
REASONS = {"cannot get sender domain key": 2, "DKIM error: DKIM Resource unavailable": 1, "usage error": 1,
           "sender without a domain (a bounce): nothing to sign with": 1}


@pytest.fixture(scope="module")
def mail_log(tmp_path_factory, key):
    """Run the table through the real handler with rsyslogd serving /dev/log."""
    sb = harness.Sandbox(tmp_path_factory.mktemp("report"), os.path.abspath(os.environ["KEYSEAL_BIN"]))
    sb.close()
    os.remove(os.path.join(sb.root, "log.sock"))
    with open(os.path.join(sb.root, "rsyslog.conf"), "w") as f:
        f.write(RSYSLOG.format(d=sb.root))
    daemon = subprocess.Popen(["rsyslogd", "-n", "-f", os.path.join(sb.root, "rsyslog.conf"),
                               "-i", os.path.join(sb.root, "rsyslogd.pid")])
    for _ in range(500):  # a bounded wait for its socket
        if os.path.exists(os.path.join(sb.root, "log.sock")) or daemon.poll() is not None:
            break
        subprocess.run(["sleep", "0.01"])
    sb.put_key("example.com", "default", key[0])
    sb.put_key("example.com", "bad", b"-----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY-----\n")
    sb.put_whitelist("10.0.0.0/8\n")
    sb._read_log = lambda: []  # rsyslogd reads the socket now
    assert [sb.run(args, MSG, env).status for env, args, _ in RUNS] == [s for _, _, s in RUNS]
    daemon.terminate()  # flushes the files
    daemon.wait(timeout=60)
    return sb


@pytest.mark.parametrize("name", ["mail.log", "mail-traditional.log.gz"])
def test_report_counts_the_runs(mail_log, name):
    path = os.path.join(mail_log.root, name)
    if name.endswith(".gz"):
        with open(path[:-3], "rb") as src, gzip.open(path, "wb") as dst:
            shutil.copyfileobj(src, dst)
    with open(os.path.join(mail_log.root, "mail.log"), "a") as f:  # another program's line
        f.write("2026-11-22T10:00:00+00:00 host postfix/smtp[99]: to=<x@y>, status=sent\n")
    gone = os.path.join(mail_log.root, "mail.log.9.gz")  # named by a rotation list, not there
    r = subprocess.run([os.environ["KEYSEAL_ADMIN_BIN"], "report", "--json", gone, path], capture_output=True)
    assert (r.returncode, r.stderr.decode()) == (0, f"keyseal-admin report: warning: cannot read {gone}: "
                                                    "No such file or directory; the report leaves it out\n")
    report = json.loads(r.stdout)
    assert {k: report[k] for k in EXPECTED} == EXPECTED
    assert {f["reason"]: f["count"] for f in report["failures"]} == REASONS
    assert all(f["example_trace"].startswith("K") for f in report["failures"])
    assert sum(h["signed"] + h["skipped"] + h["failed"] for h in report["hours"]) == 11
    text = subprocess.run([os.environ["KEYSEAL_ADMIN_BIN"], "report", path], capture_output=True,
                          env={"LANG": "C"}).stdout.decode()
    assert "runs 11   signed 3   skipped 3   failed 5" in text and "#" in text
    assert "      1  (no client address: not local, not authenticated)\n" in text
