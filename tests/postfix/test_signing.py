"""What keyseal-milter's signatures hold: two selectors (RSA beside Ed25519), the header set
with over-signing, and one key of two broken.  Every signature is checked by dkimpy through
the lab's DNS, RSA ones by Mail::DKIM as well."""
import base64
import json
import re
import subprocess

import dkim
import dns.resolver
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from test_milter import deliver, sendmail, signatures

FIELDS = ("From", "Reply-To", "Subject", "Date", "To", "Cc", "Resent-Date", "Resent-From",
          "Resent-To", "Resent-Cc", "In-Reply-To", "References", "List-Id", "List-Help",
          "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner", "List-Archive",
          "Message-ID", "MIME-Version", "Content-Type", "Content-Transfer-Encoding")
OVERSIGNED = ("From", "To", "Cc", "Reply-To", "Subject", "Date", "Message-ID", "MIME-Version",
              "Content-Type")


def lookup(name, timeout=5):
    res = dns.resolver.Resolver(configure=False)
    res.nameservers = ["127.0.0.1"]
    return b"".join(res.resolve(name.decode(), "TXT")[0].strings)


def verified(data, idx):
    return dkim.DKIM(data).verify(idx=idx, dnsfunc=lookup)


def mail_dkim(data):
    """Mail::DKIM's result for each signature, first first."""
    script = ("use Mail::DKIM::Verifier; use Net::DNS::Resolver;"
              "Mail::DKIM::DNS::resolver(Net::DNS::Resolver->new(nameservers => ['127.0.0.1']));"
              "my $v = Mail::DKIM::Verifier->new; local $/; $v->PRINT(<STDIN>); $v->CLOSE;"
              "print join(' ', map { $_->result } $v->signatures), qq(\\n);")
    r = subprocess.run(["perl", "-e", script], input=data, capture_output=True, check=True)
    return r.stdout.decode().split()


@pytest.fixture(scope="module")
def ed_key(lab):
    """An Ed25519 key for example.com under selector ed1, its record published beside the RSA one."""
    key = ed25519.Ed25519PrivateKey.generate()
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    path = "/etc/domainkeys/example.com/ed1"
    with open(path, "wb") as f:
        f.write(pem)
    subprocess.run(["chown", "root:keyseal", path], check=True)
    subprocess.run(["chmod", "0640", path], check=True)
    records = lab.admin("dns", "example.com").stdout
    records += f'ed1._domainkey IN TXT "v=DKIM1; k=ed25519; p={base64.b64encode(raw).decode()}"\n'
    lab.nsd.serve("example.com", records)
    yield path
    lab.stop_milter()
    lab.start_milter()


def message(n, extra=b""):
    return (b"From: Ann <ann@example.com>\r\nTo: bob@example.net\r\nSubject: signing %d\r\n"
            b"Message-ID: <signing%d@example.com>\r\n" % (n, n) + extra + b"\r\nbody line\r\n")


@pytest.mark.parametrize("conf,algorithms", [
    ("selector default ed1\n", [b"rsa-sha256", b"ed25519-sha256"]),
    ("selector ed1\n", [b"ed25519-sha256"]),
])
def test_each_selector_signs_and_each_signature_verifies(lab, ed_key, conf, algorithms):
    lab.stop_milter()
    lab.start_milter(conf)
    got, _ = deliver(lab, sendmail, message(len(conf)))
    sigs = signatures(got)
    assert [re.search(rb"a=([\w-]+);", s).group(1) for s in sigs] == algorithms
    assert got.startswith(b"DKIM-Signature:") and got.index(sigs[-1]) < got.index(b"\r\nFrom: Ann")
    assert all(verified(got, i) for i in range(len(sigs)))
    if algorithms[0] == b"rsa-sha256":
        assert mail_dkim(got)[0] == "pass"


def test_one_broken_key_of_two_still_signs_with_the_other(lab, ed_key):
    with open("/etc/domainkeys/example.com/broken", "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
    lab.stop_milter()
    lab.start_milter("selector broken ed1\nstrict yes\n")
    got, qid = deliver(lab, sendmail, message(70))
    sigs = signatures(got)
    assert len(sigs) == 1 and b"s=ed1;" in sigs[0] and verified(got, 0)
    lab.log(until=rf"keyseal-milter\[\d+\]: {qid}: signed, but not with every selector: selector broken "
            r"\(/etc/domainkeys/example.com/broken\): DKIM error")


def test_the_header_set_is_signed_and_over_signed(lab):
    lab.stop_milter()
    lab.start_milter()
    extra = b"".join(b"%s: x%d <x@example.com>\r\n" % (f.encode(), i)
                     for i, f in enumerate(FIELDS) if f not in ("From", "To", "Subject", "Message-ID"))
    got, _ = deliver(lab, sendmail, message(80, extra))
    h = re.search(rb";h=([^;]+);", re.sub(rb"\s", b"", signatures(got)[0])).group(1).decode().lower().split(":")
    for field in FIELDS:
        assert h.count(field.lower()) == 1 + (field in OVERSIGNED), field
    assert verified(got, 0) and mail_dkim(got) == ["pass"]
    # a second From added on the way breaks the signature: it was over-signed
    forged = got.replace(b"From: Ann", b"From: Mallory <m@evil.example>\r\nFrom: Ann", 1)
    assert not verified(forged, 0) and mail_dkim(forged) != ["pass"]


@pytest.mark.parametrize("mode,d", [("envelope", b"host.example.net"), ("header", b"example.com")])
def test_a_web_application_s_mail_aligns_only_when_the_from_domain_signs(lab, mode, d):
    if not __import__("os").path.exists("/etc/domainkeys/host.example.net/default"):
        lab.admin("keygen", "host.example.net")
    lab.stop_milter()
    lab.start_milter(f"signing_domain {mode}\n")
    sent = message(90 + len(mode)).replace(b"From: Ann <ann@example.com>", b"From: Shop <shop@Example.com>")
    got, qid = deliver(lab, sendmail, sent, sender="www-data@host.example.net")
    assert re.search(rb"d=" + re.escape(d) + rb";", signatures(got)[0])
    warning = f"keyseal-milter\\[\\d+\\]: {qid}: signed d=host.example.net but From: is example.com: DMARC will not align"
    if mode == "header":
        assert verified(got, 0)
        lab.log(until=rf"keyseal\[\d+\]: {qid}: Sendmail")
        assert not re.search(warning, lab.log())
    else:
        lab.log(until=warning)
        report = json.loads(lab.admin("report", "--json", "/var/log/mail.log").stdout)
        assert {"d": "host.example.net", "from": "example.com", "count": 1} in report["misaligned"]


def test_a_replaced_key_signs_the_next_message(lab):
    # one worker serves both messages and keeps the keys it parsed: by their bytes, so the
    # new key file is a new key at once
    lab.stop_milter()
    lab.start_milter()
    first, _ = deliver(lab, sendmail, message(100))
    lab.admin("keygen", "example.com", "--force")
    lab.nsd.serve("example.com", lab.admin("dns", "example.com").stdout)
    second, _ = deliver(lab, sendmail, message(101))
    assert verified(second, 0) and not verified(first, 0)
