#!/usr/bin/python3
"""Independent implementation of the end-to-end encryption text forms, on
Debian's python3-cryptography.

  crosscheck.py vectors          prints known-answer vectors as JSON
  crosscheck.py check FILE.json  checks what the client wrote (see below)

Text forms:
  symmetric:   b64(AES-128-GCM(b64(data)) + tag) "|" b64(iv16)
  key blob:    b64(AES-256-GCM(b64(pem)) + tag) "|" b64(iv12) "|" b64(salt),
               key = PBKDF2-HMAC-SHA1(passphrase, salt, 1024, 32)
  asymmetric:  b64(RSA-OAEP-SHA256-MGF1-SHA256(b64(data)))
  file:        AES-128-GCM ciphertext followed by the 16-byte tag
"""
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

b64 = lambda b: base64.b64encode(b).decode()
unb64 = base64.b64decode
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def pbkdf2(passphrase, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=1024).derive(passphrase.encode())


def sym_encrypt(key, iv, data, sep="|"):
    return b64(AESGCM(key).encrypt(iv, base64.b64encode(data), None)) + sep + b64(iv)


def split_parts(text):
    return text.split("|") if "|" in text else text.split("fA==")


def gcm_decrypt(key, text):
    parts = split_parts(text)
    return base64.b64decode(AESGCM(key).decrypt(unb64(parts[1]), unb64(parts[0]), None))


def vectors():
    key16 = bytes(range(16))
    iv16 = bytes(range(0x40, 0x50))
    data = "Grüße | fA== aus der Metadatei\n".encode()
    passphrase = "abandonabilityablealoneanger"
    salt = bytes(range(0x80, 0x80 + 40))
    key32 = pbkdf2(passphrase, salt)
    iv12 = bytes(range(0xa0, 0xac))
    with open(sys.argv[2]) as f:
        pem = f.read().encode()
    pub = serialization.load_pem_private_key(pem, password=None).public_key()
    blob_ct = AESGCM(key32).encrypt(iv12, base64.b64encode(pem), None)
    file_plain = bytes((i * 7 + 3) % 251 for i in range(3000))
    out = {
        "key16": key16.hex(), "iv16": iv16.hex(), "data": data.hex(),
        "symmetric": sym_encrypt(key16, iv16, data),
        "symmetricOld": b64(AESGCM(key16).encrypt(iv16, base64.b64encode(data), None)) + "fA==" + b64(iv16),
        "passphrase": passphrase, "salt": salt.hex(), "pbkdf2": key32.hex(),
        "blob": b64(blob_ct) + "|" + b64(iv12) + "|" + b64(salt),
        "blobOld": b64(blob_ct) + "fA==" + b64(iv12) + "fA==" + b64(salt),
        "rsa": b64(pub.encrypt(base64.b64encode(data), OAEP)),
        "fileIv": iv12.hex(),
        "filePlain": file_plain.hex(),
        "fileCipher": AESGCM(key16).encrypt(iv12, file_plain, None).hex(),
        "fileEmptyCipher": AESGCM(key16).encrypt(iv12, b"", None).hex(),
    }
    print(json.dumps(out, indent=1))


def check(path):
    with open(path) as f:
        c = json.load(f)
    data = bytes.fromhex(c["data"])
    assert gcm_decrypt(bytes.fromhex(c["key16"]), c["symmetric"]) == data, "symmetric text"
    key32 = pbkdf2(c["passphrase"], unb64(c["blob"].split("|")[2]))
    assert gcm_decrypt(key32, c["blob"]) == c["privatePem"].encode(), "private-key blob"
    assert len(unb64(c["blob"].split("|")[1])) == 12, "private-key IV length"
    priv = serialization.load_pem_private_key(c["privatePem"].encode(), password=None)
    assert base64.b64decode(priv.decrypt(unb64(c["rsa"]), OAEP)) == data, "asymmetric text"
    with open(c["filePlainPath"], "rb") as f:
        plain = f.read()
    with open(c["fileCipherPath"], "rb") as f:
        cipher = f.read()
    assert AESGCM(bytes.fromhex(c["key16"])).decrypt(bytes.fromhex(c["fileIv"]), cipher, None) == plain, "file"
    print("crosscheck: all forms read")


if __name__ == "__main__":
    if sys.argv[1] == "vectors":
        vectors()
    else:
        check(sys.argv[2])
