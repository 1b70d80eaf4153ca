#!/usr/bin/env python3
"""Prints the known answers of KnownAnswerTest in encryption_key_test.cpp: the FPA store's bytes for
a content under the key a provider derives from the credential manager's material.

Base provider: RC4 keyed with SHA-1(material)[0:5] and 11 zero salt bytes.
Enhanced provider: RC4 keyed with SHA-1(material)[0:16], no salt.
Computed here, outside the component, with Python's SHA-1 and an RC4 of this script."""
import hashlib


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


materials = {
    "counting": bytes((i * 37 + 11) & 0xFF for i in range(48)),
    "last byte differs": bytes((i * 37 + 11) & 0xFF for i in range(47)) + b"\x00",
}
content = b"s3cr\x00t mail, sent 24.12."
for name, material in materials.items():
    digest = hashlib.sha1(material).digest()
    base = rc4(digest[:5] + bytes(11), content).hex().upper()
    enhanced = rc4(digest[:16], content).hex().upper()
    print(f'{name}: SHA-1 {digest.hex().upper()}\n  base     "{base}"\n  enhanced "{enhanced}"')
