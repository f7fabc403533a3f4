"""keyseal-admin keygen, dns, check and test against a real DNS server (nsd) serving the
record that keyseal-admin printed."""
import base64
import os
import re
import stat
import subprocess

import dkim
import dns.resolver
import pytest

from sandbox import harness
from test_handler import ARGS, MSG, SENDMAIL

KEY = "domainkeys/example.com/default"


def txt(value):
    """A zone-file TXT record of default._domainkey, in strings of at most 255 bytes."""
    value = value.decode()
    return "default._domainkey IN TXT " + " ".join(
        f'"{value[i:i + 255]}"' for i in range(0, len(value), 255))


def test_keygen_record_served_by_nsd_verifies_the_handler(admin):
    r = admin.run_admin(["keygen", "example.com"])
    path = os.path.join(admin.root, KEY)
    assert r.status == 0, r.stderr
    modes = [stat.S_IMODE(os.stat(p).st_mode) for p in (path, os.path.dirname(path))]
    assert modes == [0o640, 0o750]
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    strings = re.findall(rb'"([^"]*)"', r.stdout[:r.stdout.index(b")")])
    assert all(len(s) <= 255 for s in strings)
    assert b"".join(strings) == b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)
    assert b"; v=DKIM1; k=rsa; p=" + base64.b64encode(der) + b"\n" in r.stdout  # one string
    admin.nsd.serve("example.com", r.stdout.decode())  # pasted as printed
    res = dns.resolver.Resolver(configure=False)
    res.nameservers = ["127.0.0.1"]
    lookup = lambda name, timeout=5: b"".join(res.resolve(name.decode(), "TXT")[0].strings)
    assert dkim.verify(admin.run(ARGS, MSG, SENDMAIL).stdout, dnsfunc=lookup)
    before = open(path, "rb").read()  # never overwritten without --force
    assert (admin.run_admin(["keygen", "example.com"]).status, open(path, "rb").read()) == (1, before)
    assert admin.run_admin(["keygen", "example.com", "--force", "--group", "25"]).status == 0
    assert open(path, "rb").read() != before and os.stat(path).st_gid == 25


@pytest.mark.parametrize("args", [["a/b"], [".example.com"], ["exa mple.com"], ["example.com\x01"],
                                  ["example.com", "--selector", "../x"],
                                  ["example.com", "--bits", "512"], []])
def test_keygen_refuses_bad_names(admin, args):
    r = admin.run_admin(["keygen"] + args)
    assert r.status == 2 and r.stderr.endswith(b"\n") and r.stderr.count(b"\n") <= 2
    assert os.listdir(os.path.join(admin.root, "domainkeys")) == []


@pytest.mark.parametrize("args,said", [
    (["frobnicate"], b"unknown command 'frobnicate'; the commands are: keygen, dns, check,"),
    (["whitelist", "frob"], b"unknown command 'frob'; the commands of whitelist are: list,"),
    (["check"], b"name a DOMAIN, or --all for every key"),
    (["check", "example.com", "--all"], b"name a DOMAIN, or --all for every key"),
])
def test_usage_names_what_is_wrong(admin, args, said):
    r = admin.run_admin(args)
    assert (r.status, said in r.stderr, r.stderr.count(b"\n")) == (2, True, 1), r.stderr


@pytest.mark.parametrize("case,status,expect", [
    ("match", 0, "ok: the published public key matches the private key"),
    ("other-key", 1, "error: the published public key does not match the private key"),
    ("no-record", 1, "error: no TXT record at default._domainkey.example.com"),
    ("testing", 0, "warning: the record is in testing mode (t=y)"),
    ("missing-key", 1, "error: key file /etc/domainkeys/example.com/default: No such file"),
    ("oversized", 1, "must be at most 9215 bytes"),
    ("world-writable", 1, "is writable by group or others"),
    ("512-bit", 1, "RSA key of 512 bits: the signer refuses keys below 1024 bits"),
])
def test_check(admin, key, case, status, expect):
    pem, _, public = key
    record = b"v=DKIM1; k=rsa; " + (b"t=y; " if case == "testing" else b"") + b"p=" + (
        harness.generate_key(1024)[2] if case == "other-key" else public)
    admin.nsd.serve("example.com", "" if case == "no-record" else txt(record))
    if case != "missing-key":
        data = {"oversized": pem + b"\n" * 9216, "512-bit": harness.generate_key(512)[0]}
        admin.put_key("example.com", "default", data.get(case, pem))
        os.chmod(os.path.join(admin.root, KEY), 0o646 if case == "world-writable" else 0o640)
    r = admin.run_admin(["check", "example.com"])
    assert (r.status, expect.encode() in r.stdout, b"error:" in r.stdout) == (status, True, status == 1)


@pytest.mark.parametrize("selector,published,status,expect", [
    ("default", "own", 0, rb"ok: the signature verifies against the key published in the DNS \(2048"),
    ("default", "other", 1, rb"error: the signature does not verify"),
    ("none", "own", 1, rb"error: the handler did not sign: exit status 255, .*trace id T\d+"),
])
def test_self_test(admin, key, selector, published, status, expect):
    admin.put_key("example.com", "default", key[0])
    public = key[2] if published == "own" else harness.generate_key(1024)[2]
    admin.nsd.serve("example.com", txt(b"v=DKIM1; p=" + public))
    r = admin.run_admin(["test", "example.com", "--selector", selector])
    assert (r.status, admin.spool()) == (status, []), r.stdout + r.stderr
    assert re.search(expect, r.stdout)


@pytest.mark.parametrize("command,expect", [
    ("check", b"ok: the published public key matches the private key"),
    ("test", b"ok: the signature verifies against the key published in the DNS"),
])
def test_nameserver_is_asked_for_every_question(admin, key, tmp_path, command, expect):
    """The records only on --nameserver's server; /etc/resolv.conf names a dead address."""
    admin.nsd.stop()
    admin.nsd = harness.Nsd(tmp_path / "nsd2", address="127.0.0.2")
    admin.nsd.serve("example.com", txt(b"v=DKIM1; k=rsa; p=" + key[2]))
    admin.resolver = "192.0.2.1"
    admin.put_key("example.com", "default", key[0])
    r = admin.run_admin([command, "example.com", "--nameserver", "127.0.0.2"])
    assert (r.status, expect in r.stdout) == (0, True), r.stdout + r.stderr


def test_check_all_after_a_forced_keygen(admin, key):
    """The replaced key is kept beside the new one, under a name check --all never takes
    for a selector; every real key gets its line, and the summary counts the bad ones."""
    assert admin.run_admin(["keygen", "example.com"]).status == 0
    path = os.path.join(admin.root, KEY)
    old = open(path, "rb").read()
    r = admin.run_admin(["keygen", "example.com", "--force"])
    kept = re.search(rb"kept the replaced key as /etc/domainkeys/(example.com/\.default\.replaced-\S+)",
                     r.stderr).group(1).decode()
    assert open(os.path.join(admin.root, "domainkeys", kept), "rb").read() == old != open(path, "rb").read()
    admin.nsd.serve("example.com", r.stdout.decode())
    admin.put_key("example.com", "s1", key[0])
    admin.put_whitelist("10.0.0.0/8\n")
    r = admin.run_admin(["check", "--all"])
    assert r.status == 1 and r.stdout.splitlines() == [
        b"ok: example.com/default",
        b"error: example.com/s1: no TXT record at s1._domainkey.example.com: publish the record "
        b"that 'keyseal-admin dns example.com --selector s1' prints",
        b"2 keys checked, 1 with problems"]


FIX = ("chgrp mailer /etc/domainkeys/example.com/default && chmod 0640 /etc/domainkeys/example.com/default"
       " && chmod 1733 /usr/local/hlx/handlers/spool && ")

GROUP = ("groupadd --system mailers && chgrp mailers /usr/local/hlx/handlers/spool"
         " && chmod 1730 /usr/local/hlx/handlers/spool && ")


@pytest.mark.parametrize("fix,command,status,expect", [
    ("", "check", 1, rb"error: user mailer cannot read the key /etc/domainkeys/example.com/default: "
                     rb"Permission denied; .* chgrp mailer "),
    ("", "check", 1, rb"error: user mailer cannot create spool files in /usr/local/hlx/handlers/spool: "
                     rb"Permission denied; .* chmod 1733"),
    ("", "test", 1, rb"error: the handler did not sign: exit status 255"),
    # a group's directory (the package's 1730): the advice admits the user, loosens nothing
    (GROUP, "check", 1, rb"spool files in /usr/local/hlx/handlers/spool: Permission denied; every message "
                        rb"would fail: adduser mailer mailers\n"),
    (GROUP + "adduser --quiet mailer mailers && ", "check", 1, rb"ok: user mailer can create spool files"),
    (FIX, "check", 0, rb"ok: user mailer can read the key"),
    (FIX, "test", 0, rb"ok: the signature verifies"),
])
def test_user_sees_what_the_mail_system_sees(admin, key, fix, command, status, expect):
    """A real unprivileged user, made in the sandbox's private /etc."""
    admin.put_key("example.com", "default", key[0])
    os.chmod(os.path.join(admin.root, KEY), 0o600)
    admin.nsd.serve("example.com", txt(b"v=DKIM1; k=rsa; p=" + key[2]))
    # the handler installed where mailer can run it, whatever the build tree's permissions
    script = (f"useradd --system --no-create-home mailer && cp {os.environ['KEYSEAL_BIN']} /usr/local/bin/keyseal"
              f" && {fix}exec {os.environ['KEYSEAL_ADMIN_BIN']} {command} example.com --user mailer"
              + (" --keyseal /usr/local/bin/keyseal" if command == "test" else ""))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    if "LSAN_OPTIONS" in os.environ:  # a suppressions file mailer may not read: none at all
        env["LSAN_OPTIONS"] = "detect_leaks=0"
    r = admin.run(["-c", script], binary="/bin/sh", argv0="sh", env=env)
    assert (r.status, admin.spool()) == (status, []), r.stdout + r.stderr
    assert re.search(expect, r.stdout), r.stdout


def ed25519_key():
    """(PEM private key, base64 raw public key) from the openssl tool."""
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem, check=True,
                         capture_output=True).stdout
    return pem, base64.b64encode(der[-32:])


def test_ed25519_keygen_record_verifies_with_dkimpy(admin):
    """The record keygen prints, served by nsd, verifies a signature that dkimpy makes with
    the key file's key; dns prints the same record; a domain in capitals is stored in lower case."""
    r = admin.run_admin(["keygen", "EXAMPLE.com", "--type", "ed25519", "--selector", "ed"])
    path = os.path.join(admin.root, "domainkeys/example.com/ed")
    assert r.status == 0 and b"Ed25519" in r.stderr and b"keyseal-milter" in r.stderr, r.stderr
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in (path, os.path.dirname(path))] == [0o640, 0o750]
    pem = open(path, "rb").read()
    assert pem.startswith(b"-----BEGIN PRIVATE KEY-----")  # PKCS#8
    der = subprocess.run(["openssl", "pkey", "-in", path, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    assert re.search(rb'"v=DKIM1; k=ed25519; "\n\t"p=[A-Za-z0-9+/]{43}=" \)', r.stdout), r.stdout
    assert admin.run_admin(["dns", "Example.COM.", "--selector", "ed"]).stdout == r.stdout
    admin.nsd.serve("example.com", r.stdout.decode())
    res = dns.resolver.Resolver(configure=False)
    res.nameservers = ["127.0.0.1"]
    lookup = lambda name, timeout=5: b"".join(res.resolve(name.decode(), "TXT")[0].strings)
    seed = base64.b64encode(der[-32:])  # dkimpy takes the raw private key
    sig = dkim.sign(MSG, b"ed", b"example.com", seed, signature_algorithm=b"ed25519-sha256")
    assert dkim.verify(sig + MSG, dnsfunc=lookup)


@pytest.mark.parametrize("case,status,expect", [
    ("match", 0, "ok: the published public key matches the private key"),
    ("other-key", 1, "error: the published public key does not match the private key"),
    ("k=rsa", 1, "error: the record's k= is rsa but the private key is ed25519"),
    ("no-k", 1, "error: the record's k= is rsa but the private key is ed25519"),
    ("rsa-key", 1, "error: the record's k= is ed25519 but the private key is rsa"),
])
def test_check_ed25519(admin, key, case, status, expect):
    pem, public = ed25519_key()
    k = {"k=rsa": b"k=rsa; ", "no-k": b""}.get(case, b"k=ed25519; ")
    admin.nsd.serve("example.com", txt(b"v=DKIM1; " + k + b"p=" + (
        ed25519_key()[1] if case == "other-key" else public)))
    admin.put_key("example.com", "default", key[0] if case == "rsa-key" else pem)
    r = admin.run_admin(["check", "example.com"])
    assert (r.status, expect.encode() in r.stdout) == (status, True), r.stdout
    assert (b"ok: Ed25519 key" in r.stdout) == (case != "rsa-key")


@pytest.mark.parametrize("published,conf,status,expect", [
    ("own", None, 0, rb"ok: the signature verifies against the key published in the DNS \(Ed25519 key, "
                     rb"ed25519-sha256\)"),
    ("other", None, 1, rb"error: the signature does not verify"),
    # keyseal-milter's own header set, as its settings give it, and no over-signing
    ("own", "headers From Subject\noversign none\n", 0,
     rb"note: signed fields \(h=\): From:Subject\n(.*\n)*ok: the signature verifies"),
])
def test_self_test_ed25519_signs_as_the_milter(admin, published, conf, status, expect):
    pem, public = ed25519_key()
    admin.put_key("example.com", "default", pem)
    admin.nsd.serve("example.com", txt(b"v=DKIM1; k=ed25519; p=" + (
        public if published == "own" else ed25519_key()[1])))
    if conf is not None:
        os.makedirs(os.path.join(admin.root, "keyseal"))
        with open(os.path.join(admin.root, "keyseal", "milter.conf"), "w") as f:
            f.write(conf)
    r = admin.run_admin(["test", "example.com"])
    assert (r.status, admin.spool()) == (status, []), r.stdout + r.stderr
    assert b"note: signing as keyseal-milter signs" in r.stdout and re.search(expect, r.stdout), r.stdout
    assert b"note: DKIM-Signature: v=1; a=ed25519-sha256;" in r.stdout


@pytest.mark.parametrize("args,said", [
    (["--type", "ed25519", "--bits", "2048"], b"--bits is for RSA keys"),
    (["--type", "dsa"], b"--type"),
])
def test_keygen_type_usage(admin, args, said):
    r = admin.run_admin(["keygen", "example.com"] + args)
    assert (r.status, said in r.stderr) == (2, True), r.stderr
    assert os.listdir(os.path.join(admin.root, "domainkeys")) == []
