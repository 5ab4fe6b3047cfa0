"""The simulated phone's backup service (com.apple.mobilebackup2), led by the phone.

The phone's content is a backup folder with a Manifest.db (by default a small plain one
made here; a test points the phone at a folder of the backup generator with the control
command "backup" and its "content" key). A backup uploads its stored files under the phone's
own names below the apps' container paths, then its file list, Manifest.plist and a
finished Status.plist. A restore asks for Manifest.plist and Manifest.db, keeps the
Manifest.db it got, asks for every stored file that it lists and stores them by domain and
relative path in the folder "restored" of the state.
"""

import base64
import datetime
import hashlib
import os
import plistlib
import shutil
import sqlite3
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
import backup_crypto  # noqa: E402  (the tests' own backup cryptography)

EMPTY = "___EmptyParameterString___"
U64 = 1 << 64
CODE_SUCCESS, CODE_ERROR_LOCAL, CODE_ERROR_REMOTE, CODE_FILE_DATA = 0x00, 0x06, 0x0B, 0x0C
BLOCK = 32768


def signed(v):
    if isinstance(v, int) and not isinstance(v, bool) and v >= (1 << 63):
        return v - U64
    return v


def file_id(domain, path):
    return hashlib.sha1((domain + "-" + path).encode("utf-8")).hexdigest()


def mbfile_blob(path, size, is_dir=False):
    """A small MBFile keyed archive, as the Files table stores it."""
    now = int(time.time())
    obj = {
        "$class": plistlib.UID(3),
        "RelativePath": plistlib.UID(2),
        "Size": 0 if is_dir else size,
        "Mode": 0o40755 if is_dir else 0o100644,
        "UserID": 501,
        "GroupID": 501,
        "LastModified": now,
        "LastStatusChange": now,
        "Birth": now,
        "InodeNumber": 1000 + size,
        "ProtectionClass": 0 if is_dir else 3,
        "Flags": 0,
    }
    archive = {
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", obj, path, {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}],
    }
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


def default_records():
    return [
        ("AppDomain-net.whatsapp.WhatsApp", "Documents", None),
        ("AppDomain-net.whatsapp.WhatsApp", "Documents/ChatStorage.sqlite", b"SQLite format 3\0" + bytes(4080)),
        ("AppDomain-net.whatsapp.WhatsApp", "Library/Preferences/net.whatsapp.WhatsApp.plist",
         plistlib.dumps({"OwnJabberID": "4915100000000@s.whatsapp.net"})),
        ("AppDomain-net.whatsapp.WhatsApp", "Documents/empty.txt", b""),
        ("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "Message/Media/a/b/photo.jpg",
         bytes(range(256)) * 300),
        ("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", b"SQLite format 3\0" + bytes(2032)),
        ("HomeDomain", "Library/Preferences/com.apple.springboard.plist", plistlib.dumps({"SBHomeScreen": 1})),
    ]


def manifest_plist(phone, encrypted):
    values = phone.values[""]
    return {
        "IsEncrypted": encrypted,
        "Version": "10.0",
        "Date": datetime.datetime.utcnow().replace(microsecond=0),
        "SystemDomainsVersion": "24.0",
        "WasPasscodeSet": False,
        "Lockdown": {k: values[k] for k in ("DeviceName", "ProductType", "ProductVersion", "BuildVersion",
                                            "SerialNumber", "UniqueDeviceID")},
        "Applications": {},
    }


def make_default_content(folder, phone):
    """A small plain backup of the phone: WhatsApp's two containers and a system file."""
    os.makedirs(folder, exist_ok=True)
    records = default_records()
    db = sqlite3.connect(os.path.join(folder, "Manifest.db"))
    db.execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
               "flags INTEGER, file BLOB)")
    db.execute("CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)")
    for domain, path, data in records:
        fid = file_id(domain, path)
        if data is None:
            db.execute("INSERT INTO Files VALUES (?,?,?,?,?)", (fid, domain, path, 2, mbfile_blob(path, 0, True)))
            continue
        db.execute("INSERT INTO Files VALUES (?,?,?,?,?)", (fid, domain, path, 1, mbfile_blob(path, len(data))))
        os.makedirs(os.path.join(folder, fid[:2]), exist_ok=True)
        with open(os.path.join(folder, fid[:2], fid), "wb") as f:
            f.write(data)
    db.commit()
    db.close()
    with open(os.path.join(folder, "Manifest.plist"), "wb") as f:
        plistlib.dump(manifest_plist(phone, False), f)


def make_encrypted_content(folder, phone, password):
    """The same backup encrypted with a password: a keybag, the Manifest.db enciphered with
    the manifest key, and every stored file with its own key (class 3)."""
    os.makedirs(folder, exist_ok=True)
    pw = password.encode("utf-8")
    keybag, desc = backup_crypto.make_keybag(pw, seed=b"simphone")
    cls = desc["classes"]["3"]
    key, wrapped = bytes.fromhex(cls["fileKey"]), cls["encryptionKey"]
    rows = []
    now = int(time.time())
    for domain, path, data in default_records():
        r = {"domain": domain, "relativePath": path, "mtime": now, "ctime": now, "btime": now, "uid": 501,
             "gid": 501, "inode": 2000 + len(rows)}
        if data is None:
            r.update({"mode": 0o40755, "flags": 2})
        else:
            r.update({"mode": 0o100644, "flags": 1, "size": len(data), "protectionClass": 3,
                      "encryptionKey": wrapped})
            fid = file_id(domain, path)
            os.makedirs(os.path.join(folder, fid[:2]), exist_ok=True)
            with open(os.path.join(folder, fid[:2], fid), "wb") as f:
                f.write(backup_crypto.cbc_encrypt(key, backup_crypto.WHOLE_FILE_IV, data))
        rows.append(r)
    plain = os.path.join(folder, "Manifest-plain.db")
    backup_crypto.write_manifest_db(plain, rows)
    with open(plain, "rb") as f:
        enc = backup_crypto.cbc_encrypt(key, backup_crypto.WHOLE_FILE_IV, f.read())
    os.remove(plain)
    with open(os.path.join(folder, "Manifest.db"), "wb") as f:
        f.write(enc)
    manifest = manifest_plist(phone, True)
    manifest["BackupKeyBag"] = keybag
    manifest["ManifestKey"] = bytes.fromhex(wrapped)
    with open(os.path.join(folder, "Manifest.plist"), "wb") as f:
        plistlib.dump(manifest, f)
    # What the phone itself knows of its files, for listing them.
    with open(os.path.join(folder, "Manifest-plain-rows.plist"), "wb") as f:
        plistlib.dump({"rows": [[file_id(r["domain"], r["relativePath"]), r["domain"], r["relativePath"],
                                 r["flags"]] for r in rows]}, f)


class Unlocked:
    """The keys of an encrypted backup, opened with its password."""

    def __init__(self, manifest, password):
        blob = manifest.get("BackupKeyBag", b"")
        attrs, classes, current = {}, {}, None
        i = 0
        while i + 8 <= len(blob):
            tag = blob[i:i + 4].decode("ascii", "replace")
            (n,) = struct.unpack(">I", blob[i + 4:i + 8])
            value = blob[i + 8:i + 8 + n]
            i += 8 + n
            if tag == "UUID" and "UUID" in attrs:
                current = {}
            if current is None:
                attrs[tag] = value
            else:
                current[tag] = value
                if tag == "CLAS":
                    classes[struct.unpack(">I", value)[0]] = current
        be = lambda v: struct.unpack(">I", v)[0]  # noqa: E731
        pkey = backup_crypto.password_key(
            password.encode("utf-8"), attrs["SALT"], be(attrs["ITER"]),
            attrs.get("DPSL"), be(attrs["DPIC"]) if "DPIC" in attrs else None)
        self.class_keys = {}
        for c, entry in sorted(classes.items()):
            wpky = entry.get("WPKY", b"")
            if be(entry.get("WRAP", bytes(4))) & 2:
                self.class_keys[c] = backup_crypto.aes_key_unwrap(pkey, wpky)
            else:
                self.class_keys[c] = wpky
        self.password = password

    def unwrap(self, stored_key):
        """A stored key (4-byte prefix, 40-byte wrapped key); every class key is tried."""
        for k in self.class_keys.values():
            try:
                return backup_crypto.aes_key_unwrap(k, stored_key[4:])
            except Exception:
                continue
        raise ValueError("the key does not unwrap with any class key")

    def decrypt(self, stored_key, data):
        return backup_crypto.cbc_decrypt(self.unwrap(stored_key), backup_crypto.WHOLE_FILE_IV, data)


def status_plist(udid):
    return plistlib.dumps({
        "BackupState": "new",
        "Date": datetime.datetime.utcnow().replace(microsecond=0),
        "IsFullBackup": True,
        "SnapshotState": "finished",
        "UUID": str(uuid.uuid4()).upper(),
        "Version": "3.3",
    }, fmt=plistlib.FMT_BINARY)


def safe_join(root, *parts):
    """root joined with the relative parts, or None when they would leave it."""
    comps = []
    for p in parts:
        for c in p.split("/"):
            if c in ("", "."):
                continue
            if c == ".." or "\0" in c:
                return None
            comps.append(c)
    return os.path.join(root, *comps) if comps else None


class Detached(Exception):
    pass


class MobileBackup2:
    def __init__(self, phone, sock):
        self.phone = phone
        self.sock = sock
        self.settings = dict(phone.backup)

    # -- framing -------------------------------------------------------------------------

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise EOFError()
            buf += chunk
        return bytes(buf)

    def send(self, msg):
        data = plistlib.dumps(msg, fmt=plistlib.FMT_BINARY, sort_keys=False)
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def recv(self):
        (n,) = struct.unpack(">I", self.recv_exact(4))
        return plistlib.loads(self.recv_exact(n))

    def note(self, **fields):
        self.phone.note("mobilebackup2", **fields)

    def status(self, asked):
        """Waits for the host's status response to the message `asked`."""
        msg = self.recv()
        if not isinstance(msg, list) or not msg or msg[0] != "DLMessageStatusResponse":
            self.note(event="unexpected", asked=asked, got=msg)
            raise EOFError()
        code = signed(msg[1]) if len(msg) > 1 else None
        desc = msg[2] if len(msg) > 2 else None
        value = msg[3] if len(msg) > 3 else None
        entry = {"event": "status", "asked": asked, "code": code, "description": desc}
        if isinstance(value, dict):
            entry["value_keys"] = sorted(value.keys())
            entry["value"] = value
        elif isinstance(value, int) and not isinstance(value, bool):
            entry["value_int"] = signed(value)
        self.note(**entry)
        return code, desc, value

    def raw(self, data):
        self.sock.sendall(data)

    def detach(self):
        self.note(event="detach")
        self.phone.set_attached(False)
        raise Detached()

    # -- the conversation -------------------------------------------------------------------

    def run(self):
        try:
            self.send(["DLMessageVersionExchange", 300, 0])
            answer = self.recv()
            self.note(event="version_exchange", answer=answer)
            if not (isinstance(answer, list) and len(answer) >= 2 and answer[1] == "DLVersionsOk"):
                return
            self.send(["DLMessageDeviceReady"])
            while True:
                msg = self.recv()
                if not isinstance(msg, list) or not msg:
                    self.note(event="unexpected", got=msg)
                    continue
                name = msg[0]
                if name == "DLMessageDisconnect":
                    self.note(event="disconnect", message=msg[1] if len(msg) > 1 else None)
                    return
                if name != "DLMessageProcessMessage" or len(msg) < 2 or not isinstance(msg[1], dict):
                    self.note(event="unexpected", got=msg)
                    continue
                body = msg[1]
                request = body.get("MessageName", "")
                if request == "Hello":
                    versions = body.get("SupportedProtocolVersions", [])
                    code = self.settings["hello_error"]
                    if not code and not any(v in (2.0, 2.1) for v in versions):
                        code = 1
                    self.note(event="hello", versions=versions, answer=code)
                    self.send(["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": code,
                                                           "ProtocolVersion": 2.1}])
                    continue
                self.note(event="request", request=request, target=body.get("TargetIdentifier"),
                          source=body.get("SourceIdentifier"), options=body.get("Options", {}))
                try:
                    if request == "Backup":
                        self.backup(body)
                    elif request == "Restore":
                        self.restore(body)
                    else:
                        self.finish(1, "Unsupported request " + request)
                except (sqlite3.Error, KeyError, TypeError, FileNotFoundError) as e:
                    # A content the phone cannot read ends the run with the phone's error.
                    self.note(event="phone_error", error="%s: %s" % (type(e).__name__, e))
                    self.finish(1, "The simulated phone failed: %s" % e)
        except (EOFError, OSError, Detached, plistlib.InvalidFileException, ValueError, struct.error):
            return

    def finish(self, code=None, description=None):
        s = self.settings
        if code is None:
            code = s["final_code"]
            description = s["final_description"]
        if s["unknown_message"]:
            self.note(event="sent", message="DLMessageUnknownToTheHost")
            self.send(["DLMessageUnknownToTheHost", EMPTY])
        if s["purge"]:
            self.note(event="sent", message="DLMessagePurgeDiskSpace")
            self.send(["DLMessagePurgeDiskSpace", EMPTY])
        self.note(event="final", code=code, description=description)
        self.send(["DLMessageProcessMessage", {"ErrorCode": int(code) % U64, "ErrorDescription": description or "",
                                               "Content": ""}])

    # -- the phone's content ------------------------------------------------------------------

    def content_dir(self):
        folder = self.settings["content"]
        if folder:
            return folder
        password = self.settings["password"]
        folder = os.path.join(self.phone.state, "content-encrypted" if password else "content")
        if not os.path.exists(os.path.join(folder, "Manifest.db")):
            if password:
                make_encrypted_content(folder, self.phone, password)
            else:
                make_default_content(folder, self.phone)
        return folder

    def device_name(self, domain, path):
        """The phone's own name of a backed-up file."""
        with self.phone.lock:
            apps = list(self.phone.apps)
        for app in apps:
            if domain == "AppDomain-" + app.get("CFBundleIdentifier", "") and app.get("Container"):
                return app["Container"] + "/" + path
            for group, container in (app.get("GroupContainers") or {}).items():
                if domain == "AppDomainGroup-" + group:
                    return container + "/" + path
        if domain.startswith("AppDomain"):
            return "/private/var/mobile/Containers/Unknown/" + domain + "/" + path
        return "/private/var/mobile/" + path

    def stored_files(self, folder):
        listing = os.path.join(folder, "Manifest-plain-rows.plist")
        if os.path.exists(listing):
            with open(listing, "rb") as f:
                rows = [(fid, d, p) for fid, d, p, flags in plistlib.load(f)["rows"] if flags == 1]
        else:
            db = sqlite3.connect("file:" + os.path.join(folder, "Manifest.db") + "?mode=ro", uri=True)
            try:
                rows = db.execute("SELECT fileID, domain, relativePath FROM Files WHERE flags = 1 "
                                  "ORDER BY domain, relativePath").fetchall()
            finally:
                db.close()
        out = []
        for fid, domain, path in rows:
            for p in (os.path.join(folder, fid[:2], fid), os.path.join(folder, fid)):
                if os.path.isfile(p):
                    out.append((fid, domain, path, p))
                    break
        return out

    # -- backup ----------------------------------------------------------------------------------

    def upload(self, files, progress):
        """One DLMessageUploadFiles: files are (phone name, host name, local path or bytes)."""
        total = 0
        for _, _, src in files:
            total += len(src) if isinstance(src, bytes) else os.path.getsize(src)
        self.send(["DLMessageUploadFiles", {}, progress, total])
        s = self.settings
        for index, (dname, fname, src) in enumerate(files):
            data = src if isinstance(src, bytes) else open(src, "rb").read()
            for name in (dname, fname):
                b = name.encode("utf-8")
                self.raw(struct.pack(">I", len(b)) + b)
            if s["remote_error"] and index == 0:
                text = b"Simulated failure reading the file"
                self.raw(struct.pack(">I", len(text) + 1) + bytes([CODE_ERROR_REMOTE]) + text)
                self.note(event="upload_file", phone_name=dname, name=fname, size=0, remote_error=True)
                continue
            if s["oversized"] and index == 0:
                self.raw(struct.pack(">I", 0xFFFFFFF0) + bytes([CODE_FILE_DATA]) + data[:16])
                self.note(event="upload_file", phone_name=dname, name=fname, oversized=True)
                self.wait_for_close()
                raise EOFError()
            sent = 0
            while sent < len(data):
                chunk = data[sent:sent + BLOCK]
                self.raw(struct.pack(">I", len(chunk) + 1) + bytes([CODE_FILE_DATA]) + chunk)
                sent += len(chunk)
                if s["detach_in"] == "upload":
                    self.detach()
            self.raw(struct.pack(">I", 1) + bytes([CODE_SUCCESS]))
            self.note(event="upload_file", phone_name=dname, name=fname, size=len(data))
        self.raw(struct.pack(">I", 0))
        return self.status("DLMessageUploadFiles")

    def wait_for_close(self):
        self.sock.settimeout(10)
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass

    def backup(self, body):
        udid = self.phone.udid
        folder = self.content_dir()
        files = self.stored_files(folder)
        self.send(["DLContentsOfDirectory", udid])
        self.status("DLContentsOfDirectory")
        self.send(["DLMessageGetFreeDiskSpace", EMPTY])
        self.status("DLMessageGetFreeDiskSpace")
        for sub in sorted({fid[:2] for fid, _, _, _ in files}):
            self.send(["DLMessageCreateDirectory", udid + "/" + sub])
            self.status("DLMessageCreateDirectory")
        if files:
            self.upload([(self.device_name(domain, path), "%s/%s/%s" % (udid, fid[:2], fid), p)
                         for fid, domain, path, p in files], 0.5)
        listed = self.settings["list_folders"]
        if listed is None:
            listed = ["{udid}/" + files[0][0][:2]] if files else []
        for name in listed:
            self.send(["DLContentsOfDirectory", name.replace("{udid}", udid)])
            self.status("DLContentsOfDirectory")
        # The file list, the backup's description and its state; the state goes up under a
        # temporary name and is moved into place.
        manifest_plist = os.path.join(folder, "Manifest.plist")
        meta = [("/var/mobile/Library/Backup/Manifest.db", udid + "/Manifest.db",
                 os.path.join(folder, "Manifest.db"))]
        if os.path.isfile(manifest_plist):
            meta.append(("/var/mobile/Library/Backup/Manifest.plist", udid + "/Manifest.plist", manifest_plist))
        meta.append(("/var/mobile/Library/Backup/Status.plist", udid + "/Status.plist.tmp", status_plist(udid)))
        self.upload(meta, 0.9)
        self.send(["DLMessageMoveItems", {udid + "/Status.plist.tmp": udid + "/Status.plist"}, {}, 0.95])
        self.status("DLMessageMoveItems")
        self.send(["DLMessageCopyItem", udid + "/Status.plist", udid + "/Status.plist.copy"])
        self.status("DLMessageCopyItem")
        self.send(["DLMessageRemoveItems", [udid + "/Status.plist.copy", udid + "/Manifest.mbdx"], {}, 0.99])
        self.status("DLMessageRemoveItems")
        self.finish()

    # -- restore ---------------------------------------------------------------------------------

    def download(self, paths, progress):
        """One DLMessageDownloadFiles; a dict path -> bytes (None for a missing file)."""
        self.send(["DLMessageDownloadFiles", paths, {}, progress])
        got = {}
        while True:
            (n,) = struct.unpack(">I", self.recv_exact(4))
            if n == 0:
                break
            if n > 4096:
                self.note(event="bad_name_length", length=n)
                raise EOFError()
            name = self.recv_exact(n).decode("utf-8", "replace")
            data = bytearray()
            missing = False
            while True:
                (bl,) = struct.unpack(">I", self.recv_exact(4))
                if bl == 0:
                    raise EOFError()
                code = self.recv_exact(1)[0]
                payload = self.recv_exact(bl - 1) if bl > 1 else b""
                if code == CODE_FILE_DATA:
                    data += payload
                    if self.settings["detach_in"] == "download":
                        self.detach()
                    continue
                if code in (CODE_ERROR_LOCAL, CODE_ERROR_REMOTE):
                    missing = True
                break
            got[name] = None if missing else bytes(data)
            self.note(event="download_file", name=name, size=None if missing else len(data), missing=missing)
        self.status("DLMessageDownloadFiles")
        return got

    def restore(self, body):
        udid = self.phone.udid
        options = body.get("Options", {}) or {}
        got = self.download([udid + "/Manifest.plist"], 0.01)
        manifest_bytes = got.get(udid + "/Manifest.plist")
        got = self.download([udid + "/Manifest.db"], 0.02)
        db_bytes = got.get(udid + "/Manifest.db")
        if not db_bytes:
            return self.finish(2, "Could not read the Manifest.db of the backup")
        state = self.phone.state
        kept = os.path.join(state, "received_Manifest.db")
        with open(kept, "wb") as f:
            f.write(db_bytes)
        manifest = {}
        if manifest_bytes:
            with open(os.path.join(state, "received_Manifest.plist"), "wb") as f:
                f.write(manifest_bytes)
            try:
                manifest = plistlib.loads(manifest_bytes)
            except Exception:
                manifest = {}
        keys = None
        readable = kept
        if manifest.get("IsEncrypted") is True:
            password = options.get("Password") or self.settings["password"]
            try:
                keys = Unlocked(manifest, password)
                readable = os.path.join(state, "received_Manifest-decrypted.db")
                with open(readable, "wb") as f:
                    f.write(keys.decrypt(manifest.get("ManifestKey", b""), db_bytes))
            except Exception as e:
                self.note(event="unlock_failed", error=str(e))
                return self.finish(207, "The backup password is wrong")
        try:
            rows = self.manifest_rows(readable, keys)
        except (sqlite3.DatabaseError, ValueError) as e:
            self.note(event="bad_manifest", error=str(e))
            return self.finish(2, "The Manifest.db of the backup is damaged")
        restored = self.phone.restored_dir
        if os.path.exists(restored):
            shutil.rmtree(restored)
        os.makedirs(restored)
        wanted = {}
        for fid, domain, path, flags, key in rows:
            target = safe_join(restored, domain, path or "")
            if target is None:
                self.note(event="refused_path", domain=domain, path=path)
                continue
            if flags == 2:
                os.makedirs(target, exist_ok=True)
            elif flags == 1:
                wanted["%s/%s/%s" % (udid, fid[:2], fid)] = (target, key)
        names = sorted(wanted)
        for i in range(0, len(names), 50):
            batch = names[i:i + 50]
            got = self.download(batch, 0.1 + 0.8 * (i + len(batch)) / max(1, len(names)))
            for name in batch:
                data = got.get(name)
                if data is None:
                    continue
                target, key = wanted[name]
                if keys is not None and data:
                    try:
                        data = keys.decrypt(key, data)
                    except Exception as e:
                        self.note(event="decrypt_failed", name=name, error=str(e))
                        continue
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
        self.finish()

    @staticmethod
    def manifest_rows(path, keys):
        """(fileID, domain, relativePath, flags, stored key) of every row of a file list."""
        db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
        try:
            record_key = None
            if keys is not None:
                has = db.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name='Properties'").fetchone()
                salt = db.execute("SELECT value FROM Properties WHERE key='salt'").fetchone() if has else None
                if salt is not None:
                    record_key = backup_crypto.record_key(keys.password.encode("utf-8"), bytes(salt[0]))
            out = []
            for fid, domain, rel, flags, value in db.execute(
                    "SELECT fileID, domain, relativePath, flags, file FROM Files ORDER BY domain, relativePath"):
                key = b""
                if keys is not None and flags == 1:
                    if record_key is not None:
                        value = backup_crypto.cbc_decrypt(record_key, backup_crypto.RECORD_IV,
                                                          base64.b64decode(value))
                    key = bytes.fromhex(backup_crypto.read_mbfile(bytes(value)).get("encryptionKey", ""))
                out.append((fid, domain, rel, flags, key))
            return out
        finally:
            db.close()
