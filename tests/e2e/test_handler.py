import re

import pytest

import harness

SENDMAIL = {"PPP_INSIDE_SENDMAIL": "1"}
ARGS = ["", "ann@example.com", "bob@example.net"]
HEAD = (b"Received: from a by b\nReceived: from c by d\nFrom: Ann <ann@example.com>\n"
        b"To: bob@example.net\nSubject: hello\n")
MSG = HEAD + b"\nbody\n"
SKIP_LOG = "Not sendmail, not authorized, TCPREMOTEIP={} not whitelisted - not signing"


def crlf(b):
    return b.replace(b"\n", b"\r\n")


def split_signature(out):
    """(new DKIM-Signature header, the rest of the output)."""
    m = re.match(rb"DKIM-Signature: [^\n]*\n(\t[^\n]*\n)*", out)
    assert m, out[:200]
    return out[:m.end()], out[m.end():]


def texts(r):
    return [t.split(": ", 1)[1] for t in r.texts()]  # without the trace id


def assert_signed(r, key, rest, domain="example.com", selector="default"):
    assert (r.status, r.stderr) == (0, b"PASS"), (r.stderr, r.logs)
    header, body = split_signature(r.stdout)
    assert body == rest
    assert b"\r" not in header
    assert harness.verify(r.stdout, key[1], domain, selector)
    assert r.spool == []


def assert_failed(r, *logs):
    assert (r.status, r.stderr) == (255, b""), (r.stderr, r.logs)
    for text in logs:
        assert text in texts(r), texts(r)
    assert all(l.level == 3 for l in r.logs if l.text.split(": ", 1)[1] in logs)
    assert r.spool == []


@pytest.mark.parametrize("env,whitelist,log", [
    (SENDMAIL, None, "Sendmail (PPP_INSIDE_SENDMAIL=1) -> signing"),
    ({"PPP_INSIDE_SENDMAIL": "01", "SMTP_AUTHORIZED": "joe"}, None,
     "Authorized user (SMTP_AUTHORIZED=joe) -> signing"),
    ({"TCPREMOTEIP": "10.1.2.3"}, "10.0.0.0/8\n", "Whitelisted TCPREMOTEIP=10.1.2.3 -> signing"),
    ({"TCPREMOTEIP": "2001:db8::9"}, "2001:db8::/32", "Whitelisted TCPREMOTEIP=2001:db8::9 -> signing"),
])
def test_policy_signs(signer, key, env, whitelist, log):
    if whitelist:
        signer.put_whitelist(whitelist)
    r = signer.run(ARGS, MSG, env)
    assert_signed(r, key, MSG)
    assert (6, log) in [(l.level, t) for l, t in zip(r.logs, texts(r))]


@pytest.mark.parametrize("env,whitelist,shown", [
    ({}, None, "NULL"),
    ({"PPP_INSIDE_SENDMAIL": "01"}, None, "NULL"),
    ({"PPP_INSIDE_SENDMAIL": "yes"}, None, "NULL"),
    ({"SMTP_AUTHORIZED": ""}, None, "NULL"),
    ({"TCPREMOTEIP": ""}, "0.0.0.0/0", ""),
    ({"TCPREMOTEIP": "192.0.2.1"}, "10.0.0.0/8 192.0.2.2", "192.0.2.1"),
    ({"TCPREMOTEIP": "10.0.0.1"}, None, "10.0.0.1"),
])
def test_policy_skips_without_reading(signer, env, whitelist, shown):
    if whitelist:
        signer.put_whitelist(whitelist)
    r = signer.run(ARGS, MSG, env)
    assert (r.status, r.stderr, r.stdout) == (5, b"SKIP", b"")
    assert r.stdin_left == len(MSG)
    assert [(l.level, t) for l, t in zip(r.logs, texts(r))] == [(6, SKIP_LOG.format(shown))]
    assert r.spool == []


OWN = b"DKIM-Signature: v=1; a=rsa-sha256;\n\td=example.com; s=old;\n b=AAAA\n"
OWN2 = b"DKIM-Signature: v=1; d=example.com; s=two; b=BBBB\n"
FOREIGN = b"DKIM-Signature: v=1; d=other.org; s=x; b=CCCC\n"


@pytest.mark.parametrize("name,headers,kept", [
    ("own folded header removed", OWN + HEAD, HEAD),
    ("own after other headers removed", HEAD + OWN, HEAD),
    ("foreign kept", FOREIGN + HEAD, FOREIGN + HEAD),
    ("foreign then own: foreign cut, own passed over", FOREIGN + OWN2 + HEAD, OWN2 + HEAD),
    ("two own: only the first removed", OWN + OWN2 + HEAD, OWN2 + HEAD),
    ("own, other, own: both removed", OWN + b"X-A: 1\n" + OWN2 + HEAD, b"X-A: 1\n" + HEAD),
    ("lower-case name never removed", b"dkim-signature: v=1; d=example.com;\n" + HEAD,
     b"dkim-signature: v=1; d=example.com;\n" + HEAD),
    ("domain case differs", b"DKIM-Signature: d=Example.com; b=x\n" + HEAD,
     b"DKIM-Signature: d=Example.com; b=x\n" + HEAD),
    ("d= without ';' at the end", HEAD + b"DKIM-Signature: b=x; d=example.com\n", HEAD),
    ("crlf own removed", crlf(OWN + HEAD), crlf(HEAD)),
])
def test_removal_walk(signer, key, name, headers, kept):
    body = b"\r\nbody\r\n" if b"\r" in headers else b"\nbody\n"
    r = signer.run(ARGS, headers + body, SENDMAIL)
    assert_signed(r, key, kept + body)


def test_long_line_after_signature_fails(signer):
    subject = b"Subject:" + b" w" * 18 + b"\n"  # 19 sections
    r = signer.run(ARGS, FOREIGN + subject + b"From: ann@example.com\n\nbody\n", SENDMAIL)
    assert_failed(r, "Unable to modify the email's header")


@pytest.mark.parametrize("context,sender,key_at,selector", [
    ("a=1,dkimsel=sel2,b=2", "ann@example.com", ("example.com", "sel2"), "sel2"),
    ("xdkimsel=sel3", "ann@example.com", ("example.com", "sel3"), "sel3"),
    ("dkimsel=last", "ann@example.com", ("example.com", "last"), "last"),
    ("foo=bar", "ann@example.com", ("example.com", "default"), "default"),
])
def test_selector(sandbox, key, context, sender, key_at, selector):
    sandbox.put_key(*key_at, key[0])
    r = sandbox.run([context, sender, "bob@example.net"], MSG, SENDMAIL)
    assert_signed(r, key, MSG, selector=selector)


@pytest.mark.parametrize("context,sender,log", [
    # the domain's directory opens but reads as an empty key, which the signer refuses
    ("dkimsel=", "ann@example.com", "DKIM error: DKIM Resource unavailable"),
    ("", "MAILER-DAEMON", "cannot get sender domain key from /etc/domainkeys//default"),
    ("", "ann@x@example.com", "cannot get sender domain key from /etc/domainkeys/x@example.com/default"),
    ("dkimsel=nokey,a=b", "ann@example.com",
     "cannot get sender domain key from /etc/domainkeys/example.com/nokey"),
])
def test_key_path(signer, context, sender, log):
    r = signer.run([context, sender, "bob@example.net"], MSG, SENDMAIL)
    assert_failed(r, log)
    assert r.stdout == b""


@pytest.mark.parametrize("size,ok", [(9215, True), (9216, False), (20000, False)])
def test_key_file_size(sandbox, key, size, ok):
    sandbox.put_key("example.com", "default", key[0] + b"\n" * (size - len(key[0])))
    r = sandbox.run(ARGS, MSG, SENDMAIL)
    if ok:
        assert_signed(r, key, MSG)
    else:
        assert_failed(r, "private key buffer is not big enough")


BINARY = bytes(b for b in range(1, 256) if b != 13) * 40  # no bare CR: verifiers differ on it


@pytest.mark.parametrize("message", [MSG, crlf(MSG), crlf(HEAD) + b"\r\n" + b"x" * 100000 + b"\r\n",
                                     HEAD + b"\n" + BINARY + b"\n", HEAD + b"\n\n\n"],
                         ids=["lf", "crlf", "long-line", "binary", "empty-lines"])
def test_output_is_header_plus_message(signer, key, message):
    assert_signed(signer.run(ARGS, message, SENDMAIL), key, message)


def test_header_only_message(signer, key):
    assert_signed(signer.run(ARGS, HEAD, SENDMAIL), key, HEAD + b"\n")


@pytest.mark.parametrize("name,key_text,message,log", [
    ("garbage key", b"-----BEGIN PRIVATE KEY-----\nsecretjunk\n-----END PRIVATE KEY-----\n", MSG,
     "DKIM error: DKIM Resource unavailable"),
    ("no From", None, b"To: bob@example.net\n\nbody\n", "DKIM error: DKIM Feed: Syntax error"),
    ("empty message", None, b"", "DKIM error: DKIM Feed: Syntax error"),  # spooled as "\n"
])
def test_signer_failures(sandbox, key, name, key_text, message, log):
    sandbox.put_key("example.com", "default", key_text or key[0])
    r = sandbox.run(ARGS, message, SENDMAIL)
    assert_failed(r, log)
    assert not any("secretjunk" in t or "PRIVATE" in t for t in r.texts())


def test_missing_spool_directory(signer):
    r = signer.run(ARGS, MSG, SENDMAIL, spool=False)
    assert_failed(r, "Unable to save email into the temporary file")
    assert re.fullmatch(r"cannot create temporary file '/usr/local/hlx/handlers/spool/message.{6}': "
                        r"\(2\) No such file or directory", texts(r)[1])
