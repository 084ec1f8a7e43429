#!/usr/bin/python3
"""Independent implementation of the end-to-end encryption text forms, on
Debian's python3-cryptography.

  crosscheck.py vectors          prints known-answer vectors as JSON
  crosscheck.py check FILE.json  checks what the client wrote (see below)
  crosscheck.py metadata-write KEY.pem SPEC.json   writes a folder metadata
               document (version 1.0, 1.1 or 1.2, with file-drop entries)
  crosscheck.py metadata-read KEY.pem MNEMONIC DOC  prints the entries of a
               1.2 document the client wrote, after checking its checksum
  crosscheck.py file-encrypt KEYHEX IVHEX IN OUT    encrypts a file's content
  crosscheck.py file-decrypt KEYHEX IVHEX IN OUT    decrypts a file's content

Text forms:
  symmetric:   b64(AES-128-GCM(b64(data)) + tag) "|" b64(iv16)
  key blob:    b64(AES-256-GCM(b64(pem)) + tag) "|" b64(iv12) "|" b64(salt),
               key = PBKDF2-HMAC-SHA1(passphrase, salt, 1024, 32)
  asymmetric:  b64(RSA-OAEP-SHA256-MGF1-SHA256(b64(data)))
  file:        AES-128-GCM ciphertext followed by the 16-byte tag
"""
import base64
import hashlib
import json
import os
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


def rsa_key_text(pub, key):
    # A key is Base64-encoded twice before RSA, and the cipher bytes once after.
    return b64(pub.encrypt(base64.b64encode(base64.b64encode(key)), OAEP))


def rsa_key_read(priv, text):
    return base64.b64decode(base64.b64decode(priv.decrypt(unb64(text), OAEP)))


def entry_plain(e):
    return json.dumps({"key": b64(bytes.fromhex(e["key"])), "filename": e["plainName"],
                       "mimetype": e["mimetype"]}, separators=(",", ":")).encode()


def metadata_checksum(mnemonic, names, key_text):
    h = hashlib.sha256()
    h.update(mnemonic.replace(" ", "").encode())
    for n in sorted(names):
        h.update(n.encode())
    h.update(key_text.encode())
    return h.hexdigest()


def metadata_write(pem_path, spec_path):
    with open(pem_path, "rb") as f:
        pub = serialization.load_pem_private_key(f.read(), password=None).public_key()
    with open(spec_path) as f:
        spec = json.load(f)
    key = bytes.fromhex(spec["metadataKey"])
    files = {}
    for e in spec.get("files", []):
        files[e["encryptedName"]] = {
            "encrypted": sym_encrypt(key, os.urandom(16), entry_plain(e)),
            "initializationVector": b64(bytes.fromhex(e["iv"])),
            "authenticationTag": b64(bytes.fromhex(e["tag"])),
        }
    meta = {"version": float(spec["version"])}
    if spec["version"] == "1.2":
        meta["metadataKey"] = rsa_key_text(pub, key)
        names = [e["encryptedName"] for e in spec.get("files", [])]
        meta["checksum"] = spec.get("checksum") or metadata_checksum(spec["mnemonic"], names, meta["metadataKey"])
    else:
        # Older documents keep every key the folder had under an index; the
        # spec names the index of the current one.
        meta["metadataKeys"] = {i: rsa_key_text(pub, key if i == spec["keyIndex"] else os.urandom(16))
                                for i in spec["keyIndexes"]}
    doc = {"metadata": meta}
    if files:
        doc["files"] = files
    drop = {}
    for e in spec.get("filedrop", []):
        own = bytes.fromhex(e["key"]) if e.get("dropKey") is None else bytes.fromhex(e["dropKey"])
        iv = os.urandom(16)
        ct = AESGCM(own).encrypt(iv, base64.b64encode(entry_plain(e)), None)
        drop[e["encryptedName"]] = {
            "encrypted": b64(ct),
            "encryptedKey": rsa_key_text(pub, own) if not e.get("undecryptable") else b64(b"\0" * 256),
            "encryptedInitializationVector": b64(iv),
            "encryptedTag": b64(ct[-16:]),
            "initializationVector": b64(bytes.fromhex(e["iv"])),
            "authenticationTag": b64(bytes.fromhex(e["tag"])),
        }
    if drop:
        doc["filedrop"] = drop
    print(json.dumps(doc))


def metadata_read(pem_path, mnemonic, doc_path):
    with open(pem_path, "rb") as f:
        priv = serialization.load_pem_private_key(f.read(), password=None)
    with open(doc_path) as f:
        doc = json.load(f)
    meta = doc["metadata"]
    key_text = meta["metadataKey"]
    files = doc.get("files", {})
    want = metadata_checksum(mnemonic, list(files.keys()), key_text)
    assert meta["checksum"] == want, "metadata checksum"
    key = rsa_key_read(priv, key_text)
    out = []
    for name, e in files.items():
        plain = json.loads(gcm_decrypt(key, e["encrypted"]))
        out.append({"encryptedName": name, "plainName": plain["filename"], "key": unb64(plain["key"]).hex(),
                    "mimetype": plain["mimetype"], "iv": unb64(e["initializationVector"]).hex(),
                    "tag": unb64(e["authenticationTag"]).hex()})
    print(json.dumps({"files": out, "filedrop": sorted(doc.get("filedrop", {}).keys())}))


def file_encrypt(key_hex, iv_hex, src, dst):
    with open(src, "rb") as f:
        plain = f.read()
    with open(dst, "wb") as f:
        f.write(AESGCM(bytes.fromhex(key_hex)).encrypt(bytes.fromhex(iv_hex), plain, None))


def file_decrypt(key_hex, iv_hex, src, dst):
    with open(src, "rb") as f:
        cipher = f.read()
    with open(dst, "wb") as f:
        f.write(AESGCM(bytes.fromhex(key_hex)).decrypt(bytes.fromhex(iv_hex), cipher, None))


if __name__ == "__main__":
    if sys.argv[1] == "vectors":
        vectors()
    elif sys.argv[1] == "metadata-write":
        metadata_write(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "metadata-read":
        metadata_read(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "file-encrypt":
        file_encrypt(*sys.argv[2:6])
    elif sys.argv[1] == "file-decrypt":
        file_decrypt(*sys.argv[2:6])
    else:
        check(sys.argv[2])
