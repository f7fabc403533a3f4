"""keyseal-admin whitelist, explain and spool, end to end in the sandbox.  The strongest
case: explain's verdict and log line equal those the real handler reaches."""
import os
import re

import pytest

from sandbox import harness
from test_handler import MSG, SENDMAIL

WHITELIST = "domainkeys/whitelist"
TRAPS = ("# office 10.0.0.1 relay\n2001:db8::1\n192.168.0.0/255.255.255.0\n10.0.0.0/33\n"
         "[10.0.0.1] 10.0.0.1:25\n::ffff:10.1.1.1/128\n10.2.0.0/16 10.2.0.0/16 10.2.0.0/24\n")


def whitelist(sb, text=None):
    path = os.path.join(sb.root, WHITELIST)
    if text is not None:
        sb.put_whitelist(text)
    return open(path).read(), os.stat(path).st_ino


def test_lint_names_every_trap(admin):
    whitelist(admin, TRAPS)
    r = admin.run_admin(["whitelist", "lint"])
    found = re.findall(rb"whitelist:(\d+): (\S+): ", r.stdout)
    assert r.status == 1
    assert [(int(n), w.decode()) for n, w in found] == [
        (1, "#"), (1, "office"), (1, "10.0.0.1"), (1, "relay"), (2, "2001:db8::1"),
        (3, "192.168.0.0/255.255.255.0"), (4, "10.0.0.0/33"), (5, "[10.0.0.1]"),
        (5, "10.0.0.1:25"), (6, "::ffff:10.1.1.1/128"), (7, "10.2.0.0/16"), (7, "10.2.0.0/24")]
    whitelist(admin, "10.0.0.0/8\n192.0.2.25/32\n2001:db8::/32\n")
    assert admin.run_admin(["whitelist", "lint"]).status == 0


REFUSED = ["relay", "10.0.0.0/33", "10.0.0.0/x", "10.0.0.0/255.0.0.0", "10.0.0.1:25", "2001:db8::/129"]


@pytest.mark.parametrize("cmd,word,before,after,status", [
    ("add", "10.0.0.0/8", "10.0.0.0/16\n1.2.3.4/32\n", "1.2.3.4/32\n10.0.0.0/8\n", 0),
    ("add", "10.1.2.3", "", "10.1.2.3/32\n", 0), ("add", "[2001:DB8::1]", "", "2001:db8::1/128\n", 0),
    ("add", "10.0.0.0/8", "10.0.0.0/8\n", None, 0),  # present: nothing written
    ("remove", "10.0.0.0/24", "10.0.0.0/8\n1.2.3.4/32\n", "1.2.3.4/32\n", 0),
    ("remove", "relay", "relay 1.2.3.4\n", "1.2.3.4/0\n", 0), ("remove", "5.5.5.5", "1.2.3.4/32\n", None, 1),
    ("check", "10.0.0.1", "# 10.0.0.1 relay\n", None, 0), ("check", "10.0.0.2", "# 10.0.0.1 relay\n", None, 1),
] + [("add", word, "", None, 2) for word in REFUSED])
def test_whitelist_edits(admin, cmd, word, before, after, status):
    whitelist(admin, before)
    path = os.path.join(admin.root, WHITELIST)
    os.chmod(path, 0o600)
    os.chown(path, 25, 25)
    old = whitelist(admin)
    r = admin.run_admin(["whitelist", cmd, word])
    assert r.status == status, r.stdout + r.stderr
    now = whitelist(admin)
    assert now == old if after is None else now[0] == after
    st = os.stat(path)
    assert (st.st_mode & 0o7777, st.st_uid) == (0o600, 25)


def test_spool_clean_removes_only_old_files(admin):
    spool = os.path.join(admin.root, "spool")
    for name, age in (("messageOLD123", 7200), ("messageNEW123", 10), ("notes", 7200)):
        open(os.path.join(spool, name), "w").close()
        os.utime(os.path.join(spool, name), (os.path.getmtime(spool) - age,) * 2)
    r = admin.run_admin(["spool", "--clean"])
    assert r.status == 0 and sorted(os.listdir(spool)) == ["messageNEW123", "notes"]


ANN, WL = "ann@example.com", [  # (client, whitelist) and the policy rule they meet
    ("10.1.2.3", "10.0.0.0/8"), ("10.0.0.1", "# office 10.0.0.1 relay"), ("2001:db8:ff::9", "2001:db8::1"),
    ("192.168.0.7", "192.168.0.0/255.255.255.0"), ("10.0.0.1", "[10.0.0.1] 10.0.0.1:25")]


@pytest.mark.parametrize("env,wl,keyfile,context,sender", [
    (SENDMAIL, "", "good", "", ANN), ({"PPP_INSIDE_SENDMAIL": "01"}, "", "good", "", ANN),
    ({"SMTP_AUTHORIZED": "joe"}, "", "good", "", ANN), ({"SMTP_AUTHORIZED": ""}, "", "good", "", ANN),
] + [({"TCPREMOTEIP": ip}, words, "good", "", ANN) for ip, words in WL] + [
    (SENDMAIL, "", keyfile, "", ANN) for keyfile in (None, "empty", "oversized", "short", "garbage")
] + [
    (SENDMAIL, "", "good", "dkimsel=", ANN), (SENDMAIL, "", "good", "", "MAILER-DAEMON"),
    (SENDMAIL, "", "good", "", "ann@Example.COM"), (SENDMAIL, "", "good", "a=1,dkimsel=sel2,b", ANN),
])
def test_explain_agrees_with_the_handler(admin, key, env, wl, keyfile, context, sender):
    whitelist(admin, wl)
    keys = {"good": key[0], "empty": b"", "oversized": key[0] + b"\n" * 9216,
            "short": harness.generate_key(512)[0] if keyfile == "short" else None,
            "garbage": b"-----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY-----\n"}
    if keyfile:
        admin.put_key("example.com", "sel2" if "sel2" in context else "default", keys[keyfile])
    handled = admin.run([context, sender, "bob@example.net"], MSG, env)
    verdict = {0: "PASS", 5: "SKIP", 255: "ERROR"}[handled.status]
    errors = [l.text.split(": ", 1)[1] for l in handled.logs if l.level == 3]
    r = admin.run_admin(["explain", "--from", sender, "--context", context], env=env)
    assert r.status == (0 if verdict == "PASS" else 1)
    policy = next(l.text.split(": ", 1)[1] for l in handled.logs if l.level == 6)
    assert f"policy: {policy}\n".encode() in r.stdout
    assert r.stdout.endswith(f"verdict: {verdict}\n".encode() +
                             (f"log: {errors[-1]}\n".encode() if errors else b"")), r.stdout
