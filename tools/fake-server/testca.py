#!/usr/bin/python3
"""Throw-away certificates for the fake server, made with the openssl command line.

One run makes:
  ca.pem                      the test CA (the agent's cacert.pem in tests)
  server.pem / server.key     signed by the test CA, valid for 127.0.0.1, ::1 and localhost
  other-ca.pem                a second CA that the agent does not trust
  other.pem / other.key       signed by the second CA, valid for 127.0.0.1 and localhost
  wrong-name.pem / .key       signed by the test CA, valid only for "wrong.example"

Usage: testca.py OUTDIR   (prints the paths it wrote)
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import secrets
import subprocess
import sys

OPENSSL = "openssl"
DAYS = "30"

# A config of our own, so that the host's openssl.cnf cannot add or change extensions.
_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = ${ENV::TESTCA_SAN}
"""

LOCAL_SAN = "IP:127.0.0.1,IP:::1,DNS:localhost"


@dataclasses.dataclass(frozen=True)
class KeyPair:
    cert: pathlib.Path
    key: pathlib.Path


@dataclasses.dataclass(frozen=True)
class TestPki:
    ca_cert: pathlib.Path
    server: KeyPair  # trusted, name matches 127.0.0.1 and localhost
    other_ca_cert: pathlib.Path
    other_ca_server: KeyPair  # name matches, but signed by a CA the agent does not trust
    wrong_name: KeyPair  # trusted CA, but valid only for wrong.example


def _run(args: list[str], env: dict[str, str] | None = None) -> None:
    result = subprocess.run(
        [OPENSSL, *args], capture_output=True, text=True, env=env, timeout=60, check=False
    )
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")


def _new_key(path: pathlib.Path) -> None:
    # EC keys are generated in milliseconds; RSA would slow every test run down.
    _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(path)])
    path.chmod(0o600)


def _make_ca(out: pathlib.Path, stem: str, common_name: str, config: pathlib.Path) -> KeyPair:
    key = out / f"{stem}.key"
    cert = out / f"{stem}.pem"
    _new_key(key)
    env = dict(os.environ, TESTCA_SAN=LOCAL_SAN)
    _run(
        ["req", "-x509", "-new", "-config", str(config), "-extensions", "ca_ext",
         "-key", str(key), "-subj", f"/CN={common_name}", "-days", DAYS,
         "-sha256", "-out", str(cert)],
        env=env,
    )
    return KeyPair(cert, key)


def _make_leaf(out: pathlib.Path, stem: str, common_name: str, san: str, ca: KeyPair,
               config: pathlib.Path) -> KeyPair:
    key = out / f"{stem}.key"
    cert = out / f"{stem}.pem"
    csr = out / f"{stem}.csr"
    _new_key(key)
    env = dict(os.environ, TESTCA_SAN=san)
    _run(["req", "-new", "-config", str(config), "-key", str(key), "-subj", f"/CN={common_name}",
          "-out", str(csr)], env=env)
    _run(
        ["x509", "-req", "-in", str(csr), "-CA", str(ca.cert), "-CAkey", str(ca.key),
         "-set_serial", "0x" + secrets.token_hex(16), "-days", DAYS, "-sha256",
         "-extfile", str(config), "-extensions", "leaf_ext", "-out", str(cert)],
        env=env,
    )
    csr.unlink()
    return KeyPair(cert, key)


def make_test_pki(out_dir: str | os.PathLike[str]) -> TestPki:
    out = pathlib.Path(out_dir).resolve()
    out.mkdir(parents=True, exist_ok=True)
    config = out / "openssl.cnf"
    config.write_text(_CONFIG)
    ca = _make_ca(out, "ca", "Tamvik Test CA", config)
    other_ca = _make_ca(out, "other-ca", "Untrusted Test CA", config)
    server = _make_leaf(out, "server", "127.0.0.1", LOCAL_SAN, ca, config)
    other = _make_leaf(out, "other", "127.0.0.1", LOCAL_SAN, other_ca, config)
    wrong = _make_leaf(out, "wrong-name", "wrong.example", "DNS:wrong.example", ca, config)
    return TestPki(ca_cert=ca.cert, server=server, other_ca_cert=other_ca.cert,
                   other_ca_server=other, wrong_name=wrong)


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    pki = make_test_pki(argv[1])
    print(f"ca_cert={pki.ca_cert}")
    print(f"server_cert={pki.server.cert}")
    print(f"server_key={pki.server.key}")
    print(f"other_ca_cert={pki.other_ca_cert}")
    print(f"other_ca_server_cert={pki.other_ca_server.cert}")
    print(f"other_ca_server_key={pki.other_ca_server.key}")
    print(f"wrong_name_cert={pki.wrong_name.cert}")
    print(f"wrong_name_key={pki.wrong_name.key}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
