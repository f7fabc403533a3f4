import re

import pytest

from sandbox import harness

SENDMAIL = {"PPP_INSIDE_SENDMAIL": "1"}
ARGS = ["", "ann@example.com", "bob@example.net"]
HEAD = (b"Received: from a by b\nReceived: from c by d\nFrom: Ann <ann@example.com>\n"
        b"To: bob@example.net\nSubject: hello\nCc: carl@example.net\nDate: Sat, 21 Nov 2026\n"
        b"Message-ID: <1@example.com>\n")
MSG = HEAD + b"\nbody\n"
SKIP_LOG = "Not sendmail, not authorized, TCPREMOTEIP={} not whitelisted - not signing"


def crlf(b):
    return b.replace(b"\n", b"\r\n")


def texts(r):
    return [(l.level, l.text.split(": ", 1)[1]) for l in r.logs]  # without the trace id


def assert_signed(r, public, rest, selector="default"):
    """Signed output: the new header first, then the message byte for byte; dkimpy agrees."""
    assert (r.status, r.stderr, r.spool) == (0, b"PASS", []), texts(r)
    header = re.match(rb"DKIM-Signature: [^\n]*\n(\t[^\n]*\n)*", r.stdout).group(0)
    assert r.stdout[len(header):] == rest
    assert harness.verify(r.stdout, public, "example.com", selector)
    return header


def assert_failed(r, log):
    assert (r.status, r.stderr, r.spool) == (255, b"", []), texts(r)
    assert (3, log) in texts(r)


def test_signature_header(signer, key):
    header = assert_signed(signer.run(ARGS, MSG, SENDMAIL), key[2], MSG)
    assert b"\r" not in header
    tags = dict(t.strip().split("=", 1) for t in
                re.sub(r"\s+", "", header.decode()[len("DKIM-Signature:"):]).split(";") if t)
    assert {k: tags[k] for k in "vacds"} == {"v": "1", "a": "rsa-sha256", "c": "relaxed/relaxed",
                                             "d": "example.com", "s": "default"}
    assert {"t", "bh", "b"} <= tags.keys() and not {"l", "x", "i", "q", "z", "r"} & tags.keys()
    assert sorted(tags["h"].lower().split(":")) == ["from", "received", "received", "subject", "to"]


@pytest.mark.parametrize("bits,form", [(1024, "der")])
def test_key_forms(sandbox, bits, form):
    pem, der, public = harness.generate_key(bits)
    sandbox.put_key("example.com", "default", pem if form == "pem" else der)
    assert_signed(sandbox.run(ARGS, crlf(MSG), SENDMAIL), public, crlf(MSG))


@pytest.mark.parametrize("env,whitelist,log", [
    (SENDMAIL, None, "Sendmail (PPP_INSIDE_SENDMAIL=1) -> signing"),
    ({"PPP_INSIDE_SENDMAIL": "01", "SMTP_AUTHORIZED": "joe"}, None,
     "Authorized user (SMTP_AUTHORIZED=joe) -> signing"),
    ({"TCPREMOTEIP": "10.1.2.3"}, "10.0.0.0/8\n", "Whitelisted TCPREMOTEIP=10.1.2.3 -> signing"),
    ({"TCPREMOTEIP": "2001:db8::9"}, "2001:db8::/32", "Whitelisted TCPREMOTEIP=2001:db8::9 -> signing"),
])
def test_policy_signs(signer, key, env, whitelist, log):
    signer.put_whitelist(whitelist or "")
    r = signer.run(ARGS, MSG, env)
    assert_signed(r, key[2], MSG)
    assert (6, log) in texts(r)


@pytest.mark.parametrize("env,whitelist,shown", [
    ({}, None, "NULL"),
    ({"PPP_INSIDE_SENDMAIL": "yes"}, None, "NULL"),
    ({"SMTP_AUTHORIZED": ""}, None, "NULL"),
    ({"TCPREMOTEIP": ""}, "0.0.0.0/0", ""),
    ({"TCPREMOTEIP": "192.0.2.1"}, "10.0.0.0/8 192.0.2.2", "192.0.2.1"),
])
def test_policy_skips_without_reading(signer, env, whitelist, shown):
    signer.put_whitelist(whitelist or "")
    r = signer.run(ARGS, MSG, env)
    assert (r.status, r.stderr, r.stdout, r.stdin_left, r.spool) == (5, b"SKIP", b"", len(MSG), [])
    assert texts(r) == [(6, SKIP_LOG.format(shown))]


OWN = b"DKIM-Signature: v=1; a=rsa-sha256;\n\td=example.com; s=old;\n b=AAAA\n"
OWN2 = b"DKIM-Signature: v=1; d=example.com; s=two; b=BBBB\n"
FOREIGN = b"DKIM-Signature: v=1; d=other.org; s=x; b=CCCC\n"


@pytest.mark.parametrize("headers,kept", [
    (OWN + HEAD, HEAD),                                      # own, folded
    (HEAD + b"DKIM-Signature: b=x; d=example.com\n", HEAD),  # own, last, no ';'
    (FOREIGN + HEAD, FOREIGN + HEAD),
    (FOREIGN + OWN2 + HEAD, OWN2 + HEAD),  # the search finds OWN2's d=, the cut starts at FOREIGN
    (OWN + OWN2 + HEAD, OWN2 + HEAD),      # the node after a cut is passed over
    (OWN + b"X-A: 1\n" + OWN2 + HEAD, b"X-A: 1\n" + HEAD),
    (b"dkim-signature: d=example.com;\n" + HEAD, b"dkim-signature: d=example.com;\n" + HEAD),
    (b"DKIM-Signature: d=Example.com;\n" + HEAD, b"DKIM-Signature: d=Example.com;\n" + HEAD),
    (crlf(OWN + HEAD), crlf(HEAD)),
], ids=["own", "own-last", "foreign", "foreign-own", "own-own", "own-x-own", "lowercase-name",
        "domain-case", "crlf"])
def test_removal_walk(signer, key, headers, kept):
    body = b"\r\nbody\r\n" if b"\r" in headers else b"\nbody\n"
    assert_signed(signer.run(ARGS, headers + body, SENDMAIL), key[2], kept + body)


def test_unparsable_line_after_signature(signer):
    r = signer.run(ARGS, FOREIGN + b"Subject:" + b" w" * 18 + b"\n" + MSG, SENDMAIL)  # 19 sections
    assert_failed(r, "Unable to modify the email's header")


@pytest.mark.parametrize("context,selector", [
    ("a=1,dkimsel=sel2,b=2", "sel2"), ("xdkimsel=sel3", "sel3"), ("foo=bar", "default")])
def test_selector(sandbox, key, context, selector):
    sandbox.put_key("example.com", selector, key[0])
    assert_signed(sandbox.run([context] + ARGS[1:], MSG, SENDMAIL), key[2], MSG, selector)


@pytest.mark.parametrize("context,sender,log", [
    # the domain's directory opens but reads as an empty key, which the signer refuses
    ("dkimsel=", "ann@example.com", "DKIM error: DKIM Resource unavailable"),
    ("", "MAILER-DAEMON", "cannot get sender domain key from /etc/domainkeys//default"),
    ("", "ann@x@example.com", "cannot get sender domain key from /etc/domainkeys/x@example.com/default"),
    ("dkimsel=none,a", "ann@example.com", "cannot get sender domain key from /etc/domainkeys/example.com/none"),
])
def test_key_path(signer, context, sender, log):
    r = signer.run([context, sender, "bob@example.net"], MSG, SENDMAIL)
    assert_failed(r, log)
    assert r.stdout == b""


@pytest.mark.parametrize("size", [9215, 9216, 20000])
def test_key_file_size(sandbox, key, size):
    sandbox.put_key("example.com", "default", key[0] + b"\n" * (size - len(key[0])))
    r = sandbox.run(ARGS, MSG, SENDMAIL)
    assert_signed(r, key[2], MSG) if size < 9216 else \
        assert_failed(r, "private key buffer is not big enough")


BINARY = bytes(b for b in range(1, 256) if b != 13) * 40  # no bare CR: verifiers differ on it


@pytest.mark.parametrize("message,rest", [
    (crlf(HEAD) + b"\r\n" + b"x" * 100000 + b"\r\n", None), (HEAD + b"\n" + BINARY + b"\n", None),
    (HEAD + b"\n\n\n", None), (HEAD, HEAD + b"\n")], ids=["crlf-long", "binary", "blank", "no-body"])
def test_output_is_header_plus_message(signer, key, message, rest):
    assert_signed(signer.run(ARGS, message, SENDMAIL), key[2], rest or message)


@pytest.mark.parametrize("key_text,message,log", [
    (b"-----BEGIN PRIVATE KEY-----\nsecretjunk\n-----END PRIVATE KEY-----\n", MSG,
     "DKIM error: DKIM Resource unavailable"),
    (None, b"To: bob@example.net\n\nbody\n", "DKIM error: DKIM Feed: Syntax error"),
    (None, b"", "DKIM error: DKIM Feed: Syntax error"),  # spooled as "\n": no From
], ids=["garbage-key", "no-from", "empty"])
def test_signer_failures(sandbox, key, key_text, message, log):
    sandbox.put_key("example.com", "default", key_text or key[0])
    r = sandbox.run(ARGS, message, SENDMAIL)
    assert_failed(r, log)
    assert not any("secretjunk" in t or "PRIVATE" in t for t in r.texts())


def test_missing_spool_directory(signer):
    r = signer.run(ARGS, MSG, SENDMAIL, spool=False)
    assert_failed(r, "Unable to save email into the temporary file")
    assert re.fullmatch(r"cannot create temporary file '/usr/local/hlx/handlers/spool/message.{6}': "
                        r"\(2\) No such file or directory", texts(r)[1][1])
