"""The simulated phone's backup service (com.apple.mobilebackup2), led by the phone.

The phone's content is a backup folder with a Manifest.db (Manifest.mbdb below iOS 10; by
default a small one made here; a test points the phone at a folder of the backup generator
with the control command "backup" and its "content" key). A backup is full, or incremental
when the last one went to the same host and that host still holds it; it uploads the stored
files under the phone's own names below the apps' container paths, then its file list,
Manifest.plist and a finished Status.plist as the "describe" setting says. A restore asks
for Manifest.plist and the file list, checks every row and stored file as a phone does, and
only when all passed stores them by domain and relative path in the folder "restored" of
the state."""

import base64
import datetime
import fcntl
import hashlib
import json
import os
import plistlib
import select
import shutil
import socket
import sqlite3
import struct
import sys
import termios
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures"))
import backup_crypto  # noqa: E402  (the tests' own backup cryptography)

EMPTY = "___EmptyParameterString___"
U64 = 1 << 64
CODE_SUCCESS, CODE_ERROR_LOCAL, CODE_ERROR_REMOTE, CODE_FILE_DATA = 0x00, 0x06, 0x0B, 0x0C
# The final error of a restore the phone refuses (a row or file that does not check out).
ERROR_RESTORE = 2
# The final error of a backup that is to be encrypted without a password.
ERROR_NO_PASSWORD = 1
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


def default_records(phone=None):
    """The phone's own files, with the changes the test made to them (control
    "content_edit")."""
    records = _base_records()
    edits = getattr(phone, "content_edits", None) or {}
    out = []
    for domain, path, data in records:
        key = domain + "/" + path
        if key in edits:
            if edits[key] is None:
                continue
            data = edits[key]
        out.append((domain, path, data))
    known = {d + "/" + p for d, p, _ in records}
    for key, data in sorted(edits.items()):
        if key not in known and data is not None:
            domain, path = key.split("/", 1)
            out.append((domain, path, data))
    return out


def _base_records():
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
    records = default_records(phone)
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


def make_old_content(folder, phone):
    """The phone's own files as a backup of iOS before 10 holds them: Manifest.mbdb and
    the stored files under their file ids at the top of the folder."""
    os.makedirs(folder, exist_ok=True)
    records = default_records(phone)
    for domain, path, data in records:
        if data is not None:
            with open(os.path.join(folder, file_id(domain, path)), "wb") as f:
                f.write(data)
    write_mbdb(os.path.join(folder, "Manifest.mbdb"), records)
    manifest = manifest_plist(phone, False)
    manifest["Version"] = "9.1"
    with open(os.path.join(folder, "Manifest.plist"), "wb") as f:
        plistlib.dump(manifest, f)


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
    for domain, path, data in default_records(phone):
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
    # As a phone writes it: the database's pages and one PKCS#7 padding block, encrypted.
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
        self.class_keys = backup_crypto.unlock_keybag(manifest.get("BackupKeyBag", b""), password.encode("utf-8"))
        self.password = password

    def unwrap(self, stored_key, protection_class=None):
        """A stored key (the class as a 4-byte little-endian word, then the wrapped key),
        unwrapped with the key of the record's protection class only (the manifest key:
        the class its prefix names)."""
        if len(stored_key) != 44:
            raise ValueError("a stored key of %d bytes" % len(stored_key))
        if protection_class is None:
            protection_class = struct.unpack("<I", stored_key[:4])[0]
        k = self.class_keys.get(protection_class)
        if k is None:
            raise ValueError("no class key for protection class %s" % protection_class)
        return backup_crypto.aes_key_unwrap(k, stored_key[4:])

    def decrypt(self, stored_key, data, protection_class=None):
        return backup_crypto.cbc_decrypt(self.unwrap(stored_key, protection_class), backup_crypto.WHOLE_FILE_IV,
                                         data)

    def decrypt_manifest(self, stored_key, data):
        """An encrypted Manifest.db as real backups hold it: its pages and one PKCS#7 padding
        block, which is checked (a list without it is refused, as a damaged one)."""
        return backup_crypto.decrypt_manifest_db(self.unwrap(stored_key), backup_crypto.WHOLE_FILE_IV, data)


def status_plist(udid, full=True):
    return plistlib.dumps({
        "BackupState": "new",
        "Date": datetime.datetime.utcnow().replace(microsecond=0),
        "IsFullBackup": full,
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


class HostClosed(EOFError):
    """The host closed the connection."""


class Dropped(Exception):
    """The phone closed the connection itself (the reason is in the record)."""


def udid_in(value, udid):
    """A script or control value with "{udid}" replaced, data given as {"$data": base64}."""
    if isinstance(value, str):
        return value.replace("{udid}", udid)
    if isinstance(value, list):
        return [udid_in(v, udid) for v in value]
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        return {udid_in(k, udid): udid_in(v, udid) for k, v in value.items()}
    return value


class MobileBackup2:
    def __init__(self, phone, sock, host_id=None):
        self.phone = phone
        self.sock = sock
        self.host_id = host_id
        self.settings = dict(phone.backup)

    # -- framing -------------------------------------------------------------------------

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise HostClosed()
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
            raise EOFError("no status response to %s" % asked)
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

    def wait_drained(self, limit=120.0):
        """Waits (at most limit seconds) until the host has read all that was sent: it is then
        waiting for what comes next."""
        raw = getattr(self.sock, "sock", self.sock)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                queued = struct.unpack("i", fcntl.ioctl(raw.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
            except OSError:
                return
            if queued == 0:
                return
            time.sleep(0.005)

    def detach(self):
        self.note(event="detach")
        self.phone.set_attached(False)
        self.note(event="dropped", reason="unplugged")
        raise Detached()

    def stall(self, name, received):
        """Stops reading for good: the host's sends fill the connection and then wait. The
        phone neither reads nor closes its end again; it notes "host_closed" once the host
        ends the connection, and stops only when it is unplugged (or its process ends)."""
        self.note(event="stalled", name=name, received=received)
        raw = getattr(self.sock, "sock", self.sock)
        poller = select.poll()
        poller.register(raw.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        # Woken by the host's end of the connection; the timeout only looks for an unplug.
        while self.phone.attached:
            if poller.poll(200):
                self.note(event="host_closed", name=name)
                break
        self.phone.unplugged.wait()
        raise Detached()

    def drop(self, reason):
        """Closes the connection at once, then records why."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.note(event="dropped", reason=reason)
        raise Dropped()

    # -- the conversation -------------------------------------------------------------------

    def run(self):
        try:
            self.phone.hold("version_exchange")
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
                    closing = self.settings["close_after"] == "disconnect"
                    if closing:
                        # At once, before anything else: the host's clean-up races with it.
                        try:
                            self.sock.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    self.note(event="disconnect", message=msg[1] if len(msg) > 1 else None)
                    if closing:
                        self.note(event="dropped", reason="closed right after the host's DLMessageDisconnect")
                    return
                if name != "DLMessageProcessMessage" or len(msg) < 2 or not isinstance(msg[1], dict):
                    self.note(event="unexpected", got=msg)
                    continue
                body = msg[1]
                request = body.get("MessageName", "")
                if not isinstance(request, str):
                    request = repr(request)
                if request == "Hello":
                    versions = body.get("SupportedProtocolVersions", [])
                    code = self.settings["hello_error"]
                    if not code and not any(v in (2.0, 2.1) for v in versions):
                        code = 1
                    self.note(event="hello", versions=versions, answer=code)
                    self.phone.hold("hello")
                    self.send(["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": code,
                                                           "ProtocolVersion": 2.1}])
                    continue
                self.note(event="request", request=request, target=body.get("TargetIdentifier"),
                          source=body.get("SourceIdentifier"), options=body.get("Options", {}))
                self.phone.hold("request")
                try:
                    if isinstance(self.settings["script"], list):
                        self.run_script(self.settings["script"])
                    elif request == "Backup":
                        self.backup(body)
                    elif request == "Restore":
                        self.restore(body)
                    else:
                        self.finish(1, "Unsupported request " + request)
                except (sqlite3.Error, KeyError, TypeError, FileNotFoundError) as e:
                    # A content the phone cannot read ends the run with the phone's error.
                    self.note(event="phone_error", error="%s: %s" % (type(e).__name__, e))
                    self.finish(1, "The simulated phone failed: %s" % e)
        except (HostClosed, ConnectionResetError, BrokenPipeError):
            if self.phone.attached:
                self.note(event="closed")
            return
        except (Detached, Dropped):
            return
        except (EOFError, OSError, plistlib.InvalidFileException, ValueError, struct.error) as e:
            self.note(event="dropped", reason="%s: %s" % (type(e).__name__, e))
            return

    def finish(self, code=None, description=None):
        s = self.settings
        if code is None:
            code = s["final_code"]
            description = s["final_description"]
        udid = self.phone.udid
        if s["unknown_message"]:
            name = s["unknown_message"] if isinstance(s["unknown_message"], str) else "DLMessageUnknownToTheHost"
            self.note(event="sent", message=name)
            self.send([name, EMPTY])
        if s["purge"]:
            self.note(event="sent", message="DLMessagePurgeDiskSpace")
            self.send(["DLMessagePurgeDiskSpace", EMPTY])
        if s["moves"]:
            moves = {udid_in(a, udid): udid_in(b, udid) for a, b in s["moves"]}
            self.note(event="sent", message="DLMessageMoveItems", moves=moves)
            self.send(["DLMessageMoveItems", moves, {}, 0.99])
            self.status("DLMessageMoveItems")
        self.note(event="final", code=code, description=description)
        final = {"ErrorCode": int(code) % U64}
        if description is not None:
            final["ErrorDescription"] = description
        final["Content"] = ""
        self.send(["DLMessageProcessMessage", final])
        if s["close_after"] == "final":
            self.drop("closed right after the final message")

    # -- a scripted conversation -------------------------------------------------------------

    def answer(self):
        """The host's next message, or None when none came in time."""
        self.sock.settimeout(15)
        try:
            return self.recv()
        except TimeoutError:
            return None
        finally:
            self.sock.settimeout(None)

    def run_script(self, script):
        """Sends each scripted item and records what the host answers: a list is one
        device-link message; {"upload": [[phone name, host name, text or {"$data"}], ...]} an
        upload; {"raw_hex": "..."} bytes as they are. The final message follows unless the
        script sent one."""
        udid = self.phone.udid
        finished = False
        for item in script:
            if isinstance(item, dict) and "upload" in item:
                files = [(udid_in(d, udid), udid_in(n, udid),
                          udid_in(c, udid).encode("utf-8") if isinstance(c, str) else udid_in(c, udid))
                         for d, n, c in item["upload"]]
                self.upload(files, 0.5)
                continue
            if isinstance(item, dict) and "raw_hex" in item:
                self.note(event="script_sent", raw=len(item["raw_hex"]) // 2)
                self.raw(bytes.fromhex(item["raw_hex"]))
                if not item.get("answer", False):
                    continue
                name = "raw"
            else:
                msg = udid_in(item, udid)
                name = msg[0] if isinstance(msg, list) and msg and isinstance(msg[0], str) else ""
                self.note(event="script_sent", message=msg)
                self.send(msg)
                if name == "DLMessageProcessMessage":
                    finished = True
                    continue
                if name == "DLMessageDownloadFiles":
                    self.receive_download()
                    continue
            got = self.answer()
            if got is None:
                self.note(event="script_no_answer", message=name)
            else:
                self.note(event="script_answer", message=name, answer=got)
        if not finished:
            self.finish()

    # -- the phone's content ------------------------------------------------------------------

    def content_dir(self):
        folder = self.settings["content"]
        if folder:
            return folder
        password = self.settings["password"]
        old = self.phone.major_version() < 10
        name = "content-ios8" if old else "content-encrypted" if password else "content"
        folder = os.path.join(self.phone.state, name + "-%d" % self.phone.content_generation)
        marker = "Manifest.mbdb" if old else "Manifest.db"
        if not os.path.exists(os.path.join(folder, marker)):
            if old:
                make_old_content(folder, self.phone)
            elif password:
                make_encrypted_content(folder, self.phone, password)
            else:
                make_default_content(folder, self.phone)
        return folder

    def device_name(self, domain, path):
        """The phone's own name of a backed-up file."""
        with self.phone.lock:
            apps = list(self.phone.apps)
        for app in apps:
            container = app.get("UploadContainer") or app.get("Container")
            if domain == "AppDomain-" + app.get("CFBundleIdentifier", "") and container:
                return container + "/" + path
            for group, container in (app.get("GroupContainers") or {}).items():
                if domain == "AppDomainGroup-" + group:
                    return container + "/" + path
        # Files outside any app container the phone knows go by their home-relative path.
        return "/private/var/mobile/" + path

    def stored_files(self, folder):
        """(file id, domain, path, local file) of every stored file of a backup folder."""
        listing = os.path.join(folder, "Manifest-plain-rows.plist")
        if os.path.exists(listing):
            with open(listing, "rb") as f:
                rows = [(fid, d, p) for fid, d, p, flags in plistlib.load(f)["rows"] if flags == 1]
        elif not os.path.exists(os.path.join(folder, "Manifest.db")) and \
                os.path.exists(os.path.join(folder, "Manifest.mbdb")):
            with open(os.path.join(folder, "Manifest.mbdb"), "rb") as f:
                rows = [(r["fid"], r["domain"], r["path"]) for r in mbdb_rows(f.read()) if r["flags"] == 1]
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
            remote = s["remote_error"]
            if remote is True:
                remote = "first"
            text = b"Simulated failure reading the file"
            if remote == "first" and index == 0:
                self.raw(struct.pack(">I", len(text) + 1) + bytes([CODE_ERROR_REMOTE]) + text)
                self.note(event="upload_file", phone_name=dname, name=fname, size=0, remote_error=True)
                continue
            if (s["oversized"] or s["oversized_length"] is not None) and index == 0:
                announced = s["oversized_length"] if s["oversized_length"] is not None else 0xFFFFFFF0
                self.raw(struct.pack(">I", int(announced) & 0xFFFFFFFF) + bytes([CODE_FILE_DATA]) + data[:16])
                self.note(event="upload_file", phone_name=dname, name=fname, oversized=True, announced=announced)
                self.wait_for_close()
                raise EOFError("an oversized block was announced; the host was waited for")
            sent = 0
            blocks = []
            while sent < len(data):
                chunk = data[sent:sent + BLOCK]
                if blocks and s["block_delay_ms"]:
                    self.wait_drained()
                    self.note(event="pause", name=fname, block=len(blocks), ms=s["block_delay_ms"])
                    time.sleep(s["block_delay_ms"] / 1000.0)
                if blocks and s["trickle_ms"] and len(blocks) == 1:
                    # The second block's first bytes one at a time, then the rest of it.
                    self.raw(struct.pack(">I", len(chunk) + 1) + bytes([CODE_FILE_DATA]))
                    slow = min(int(s["trickle_bytes"]), len(chunk))
                    for i in range(slow):
                        self.wait_drained()
                        self.note(event="trickle", name=fname, byte=i, ms=s["trickle_ms"])
                        time.sleep(s["trickle_ms"] / 1000.0)
                        self.raw(chunk[i:i + 1])
                    self.raw(chunk[slow:])
                else:
                    self.raw(struct.pack(">I", len(chunk) + 1) + bytes([CODE_FILE_DATA]) + chunk)
                blocks.append(len(chunk))
                sent += len(chunk)
                if s["detach_in"] == "upload":
                    self.detach()
            if remote == "after_data" and index == 0:
                # The end of the file comes as an error block with a text after its data.
                self.raw(struct.pack(">I", len(text) + 1) + bytes([CODE_ERROR_REMOTE]) + text)
                self.note(event="upload_file", phone_name=dname, name=fname, size=len(data), blocks=blocks,
                          remote_error="after_data")
                continue
            self.raw(struct.pack(">I", 1) + bytes([CODE_SUCCESS]))
            self.note(event="upload_file", phone_name=dname, name=fname, size=len(data), blocks=blocks)
        self.raw(struct.pack(">I", 0))
        return self.status("DLMessageUploadFiles")

    def wait_for_close(self):
        self.sock.settimeout(10)
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass

    def refuse_backup(self):
        """The phone's own reasons not to back up; a final message was sent when True."""
        with self.phone.lock:
            will_encrypt = self.phone.values.get("com.apple.mobile.backup", {}).get("WillEncrypt") is True
        if will_encrypt and not self.settings["password"]:
            self.note(event="backup_refused", reason="WillEncrypt without a backup password")
            self.finish(ERROR_NO_PASSWORD, "The backup password is not set but the backup is to be encrypted")
            return True
        return False

    def last_backup(self):
        state = os.path.join(self.phone.state, "last_backup.json")
        try:
            with open(state) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def save_last_backup(self, files):
        state = os.path.join(self.phone.state, "last_backup.json")
        with open(state + ".tmp", "w") as f:
            json.dump({"host": self.host_id, "files": files}, f)
        os.replace(state + ".tmp", state)

    def host_holds_backup(self, udid, list_name):
        """Asks the host for the description of the last backup; True when it is whole."""
        names = [udid + "/Status.plist", udid + "/Manifest.plist", udid + "/" + list_name]
        got = self.download(names, 0.0)
        try:
            status = plistlib.loads(got.get(names[0]) or b"")
        except Exception:
            status = None
        return isinstance(status, dict) and status.get("SnapshotState") == "finished" and \
            bool(got.get(names[1])) and bool(got.get(names[2]))

    def listing(self, name):
        """The host's listing of a folder: name -> size (None when the host gave none)."""
        self.send(["DLContentsOfDirectory", name])
        code, _desc, value = self.status("DLContentsOfDirectory")
        if code != 0 or not isinstance(value, dict):
            return None
        out = {}
        for k, v in value.items():
            size = v.get("DLFileSize") if isinstance(v, dict) else None
            out[k] = size if isinstance(size, int) else None
        return out

    def backup(self, body):
        udid = self.phone.udid
        options = body.get("Options", {}) or {}
        if not isinstance(options, dict):
            options = {}
        if self.refuse_backup():
            return
        old = self.phone.major_version() < 10
        list_name = "Manifest.mbdb" if old else "Manifest.db"
        folder = self.content_dir()
        files = self.stored_files(folder)
        sums = {}
        for fid, _d, _p, local in files:
            with open(local, "rb") as f:
                sums[fid] = hashlib.sha1(f.read()).hexdigest()

        # Incremental when the last backup went to this host and the host still holds it,
        # unless the host or the test asks for a full one.
        last = self.last_backup()
        forced = options.get("ForceFullBackup") is True or bool(self.settings["full"])
        incremental = not forced and last is not None and last.get("host") == self.host_id and \
            self.host_id is not None and self.host_holds_backup(udid, list_name)
        self.note(event="backup_mode", incremental=incremental, forced=forced)

        self.send(["DLMessageGetFreeDiskSpace", EMPTY])
        _code, _desc, free = self.status("DLMessageGetFreeDiskSpace")
        top = self.listing(udid)

        previous = (last or {}).get("files", {}) if incremental else {}
        held = {}
        if incremental and old:
            held = dict(top or {})
        elif incremental:
            for sub in sorted({fid[:2] for fid in previous}):
                if top is not None and sub not in top:
                    continue
                listed = self.listing(udid + "/" + sub) or {}
                for fid, size in listed.items():
                    held[fid] = size
        send = []
        for fid, domain, path, local in files:
            if incremental and previous.get(fid) == sums[fid] and fid in held and \
                    held[fid] in (None, os.path.getsize(local)):
                continue
            send.append((fid, domain, path, local))
        removed = sorted(fid for fid in previous if fid not in sums)

        meta_size = os.path.getsize(os.path.join(folder, list_name))
        need = sum(os.path.getsize(local) for _f, _d, _p, local in send) + meta_size
        if isinstance(free, int) and not isinstance(free, bool) and 0 <= free < need:
            self.note(event="backup_refused", reason="free space", free=free, need=need)
            return self.finish(105, "Insufficient free disk space on drive to back up")

        describe = "snapshot" if old else self.settings["describe"]
        snapshot = udid + "/Snapshot"
        if old or describe == "snapshot" or incremental:
            self.send(["DLMessageCreateDirectory", snapshot])
            self.status("DLMessageCreateDirectory")
        if not old:
            for sub in sorted({fid[:2] for fid, _, _, _ in send}):
                self.send(["DLMessageCreateDirectory", udid + "/" + sub])
                self.status("DLMessageCreateDirectory")
        moved_later = {}
        if old:
            # Everything goes into the snapshot and is moved into place at the end.
            if send:
                self.upload([(self.device_name(d, p), "%s/%s" % (snapshot, fid), local)
                             for fid, d, p, local in send], 0.5)
            moved_later = {"%s/%s" % (snapshot, fid): "%s/%s" % (udid, fid) for fid, _, _, _ in send}
        elif incremental:
            # Changed files in batches into the snapshot, each batch moved into place.
            size = max(1, int(self.settings["batch_files"]))
            for i in range(0, len(send), size):
                batch = send[i:i + size]
                self.upload([(self.device_name(d, p), "%s/%s" % (snapshot, fid), local)
                             for fid, d, p, local in batch], 0.1 + 0.7 * (i + len(batch)) / len(send))
                moves = {"%s/%s" % (snapshot, fid): "%s/%s/%s" % (udid, fid[:2], fid) for fid, _, _, _ in batch}
                self.send(["DLMessageMoveItems", moves, {}, 0.1 + 0.7 * (i + len(batch)) / len(send)])
                self.status("DLMessageMoveItems")
        elif send:
            self.upload([(self.device_name(d, p), "%s/%s/%s" % (udid, fid[:2], fid), local)
                         for fid, d, p, local in send], 0.5)
        listed = self.settings["list_folders"]
        if listed is None:
            listed = ["{udid}/" + send[0][0][:2]] if send and not old else []
        for name in listed:
            self.listing(name.replace("{udid}", udid))
        if removed:
            gone = ["%s/%s" % (udid, fid) if old else "%s/%s/%s" % (udid, fid[:2], fid) for fid in removed]
            self.send(["DLMessageRemoveItems", gone, {}, 0.85])
            self.status("DLMessageRemoveItems")
        self.describe(folder, list_name, describe, not incremental, moved_later)
        self.save_last_backup(sums)
        self.finish()

    def describe(self, folder, list_name, mode, full, moved_later):
        """Uploads the file list, Manifest.plist and a finished Status.plist: "snapshot" into
        the snapshot folder, then moved into place and the folder removed; "direct" under
        their own names; "temporary" with Status.plist under a temporary name, moved."""
        udid = self.phone.udid
        manifest_plist = os.path.join(folder, "Manifest.plist")
        items = [("/var/mobile/Library/Backup/" + list_name, list_name, os.path.join(folder, list_name))]
        if os.path.isfile(manifest_plist):
            items.append(("/var/mobile/Library/Backup/Manifest.plist", "Manifest.plist", manifest_plist))
        items.append(("/var/mobile/Library/Backup/Status.plist", "Status.plist", status_plist(udid, full)))
        if mode == "snapshot":
            snapshot = udid + "/Snapshot"
            self.upload([(d, "%s/%s" % (snapshot, n), src) for d, n, src in items], 0.9)
            moves = dict(moved_later)
            moves.update({"%s/%s" % (snapshot, n): "%s/%s" % (udid, n) for _, n, _ in items})
            self.send(["DLMessageMoveItems", moves, {}, 0.95])
            self.status("DLMessageMoveItems")
            self.send(["DLMessageRemoveItems", [snapshot], {}, 0.99])
            self.status("DLMessageRemoveItems")
        elif mode == "direct":
            self.upload([(d, "%s/%s" % (udid, n), src) for d, n, src in items], 0.9)
        else:
            self.upload([(d, "%s/%s" % (udid, n + (".tmp" if n == "Status.plist" else "")), src)
                         for d, n, src in items], 0.9)
            self.send(["DLMessageMoveItems", {udid + "/Status.plist.tmp": udid + "/Status.plist"}, {}, 0.95])
            self.status("DLMessageMoveItems")
            self.send(["DLMessageCopyItem", udid + "/Status.plist", udid + "/Status.plist.copy"])
            self.status("DLMessageCopyItem")
            self.send(["DLMessageRemoveItems", [udid + "/Status.plist.copy", udid + "/Manifest.mbdx"], {}, 0.99])
            self.status("DLMessageRemoveItems")

    # -- restore ---------------------------------------------------------------------------------

    def download(self, paths, progress):
        """One DLMessageDownloadFiles; a dict path -> bytes (None for a missing file)."""
        self.send(["DLMessageDownloadFiles", paths, {}, progress])
        return self.receive_download()

    def receive_download(self):
        """The files the host sends for a DLMessageDownloadFiles, then its status."""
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
            blocks = []
            error = None
            while True:
                (bl,) = struct.unpack(">I", self.recv_exact(4))
                if bl == 0:
                    self.note(event="bad_block_length", name=name, length=0)
                    raise EOFError()
                if bl > (1 << 24):
                    self.note(event="bad_block_length", name=name, length=bl)
                    raise EOFError()
                code = self.recv_exact(1)[0]
                payload = self.recv_exact(bl - 1) if bl > 1 else b""
                if code == CODE_FILE_DATA:
                    data += payload
                    blocks.append(len(payload))
                    if self.settings["stall_in"] == "download" and \
                            len(data) >= int(self.settings["stall_after_bytes"]):
                        self.stall(name, len(data))
                    if self.settings["detach_in"] == "download":
                        self.detach()
                    continue
                if code in (CODE_ERROR_LOCAL, CODE_ERROR_REMOTE):
                    missing = True
                    error = payload.decode("utf-8", "replace")
                elif code != CODE_SUCCESS:
                    self.note(event="bad_block_code", name=name, code=code)
                break
            got[name] = None if missing else bytes(data)
            self.note(event="download_file", name=name, size=None if missing else len(data), missing=missing,
                      blocks=blocks, error=error)
        self.status("DLMessageDownloadFiles")
        return got

    def restore(self, body):
        """Reads the backup's description, checks every row and stored file as the phone
        does, and stores the files only when all of them passed."""
        udid = self.phone.udid
        old = self.phone.major_version() < 10
        options = body.get("Options", {}) or {}
        if not isinstance(options, dict):
            options = {}
        list_name = "Manifest.mbdb" if old else "Manifest.db"
        # The backup's description first, each in a download of its own.
        requests = self.settings["restore_requests"]
        if requests is None:
            requests = ["{udid}/Manifest.plist", "{udid}/" + list_name]
        manifest_bytes = list_bytes = None
        for i, path in enumerate(requests):
            name = udid_in(path, udid)
            got = self.download([name], 0.01 * (i + 1))
            base = name.rsplit("/", 1)[-1].lower()
            if base == "manifest.plist" and got.get(name) is not None:
                manifest_bytes = got[name]
            elif base == list_name.lower() and got.get(name) is not None:
                list_bytes = got[name]
        state = self.phone.state
        manifest = None
        if manifest_bytes:
            with open(os.path.join(state, "received_Manifest.plist"), "wb") as f:
                f.write(manifest_bytes)
            try:
                manifest = plistlib.loads(manifest_bytes)
            except Exception:
                manifest = None
        if not isinstance(manifest, dict):
            self.note(event="restore_refused", reason="no readable Manifest.plist")
            return self.finish(ERROR_RESTORE, "Could not read Manifest.plist of the backup")
        if not list_bytes:
            return self.finish(ERROR_RESTORE, "Could not read the %s of the backup" % list_name)
        kept = os.path.join(state, "received_" + list_name)
        with open(kept, "wb") as f:
            f.write(list_bytes)
        keys = None
        readable = kept
        if manifest.get("IsEncrypted") is True:
            if old:
                return self.finish(ERROR_RESTORE, "Encrypted restores are not served for this version")
            password = options.get("Password") or self.settings["password"]
            try:
                keys = Unlocked(manifest, str(password))
                manifest_key = keys.unwrap(manifest.get("ManifestKey", b""))
            except Exception as e:
                self.note(event="unlock_failed", error=str(e))
                return self.finish(207, "The backup password is wrong")
            try:
                plain = backup_crypto.decrypt_manifest_db(manifest_key, backup_crypto.WHOLE_FILE_IV, list_bytes)
            except ValueError as e:
                # A list without its padding block is not what a phone restores from.
                self.note(event="bad_manifest", error="ValueError: %s" % e)
                return self.finish(ERROR_RESTORE, "The %s of the backup is damaged" % list_name)
            readable = os.path.join(state, "received_Manifest-decrypted.db")
            with open(readable, "wb") as f:
                f.write(plain)
        try:
            rows = mbdb_rows(list_bytes) if old else self.manifest_rows(readable, keys)
        except (sqlite3.DatabaseError, ValueError, KeyError, TypeError, IndexError, struct.error) as e:
            self.note(event="bad_manifest", error="%s: %s" % (type(e).__name__, e))
            return self.finish(ERROR_RESTORE, "The %s of the backup is damaged" % list_name)
        staging = os.path.join(state, "restoring")
        if os.path.exists(staging):
            shutil.rmtree(staging)
        os.makedirs(staging)
        try:
            failure = self.restore_rows(rows, keys, staging, old)
            if failure:
                self.note(event="restore_refused", reason=failure)
                return self.finish(ERROR_RESTORE, failure)
            restored = self.phone.restored_dir
            if os.path.exists(restored):
                shutil.rmtree(restored)
            os.replace(staging, restored)
        finally:
            if os.path.exists(staging):
                shutil.rmtree(staging)
        self.finish()

    def restore_rows(self, rows, keys, staging, old):
        """Fetches and checks the stored files of the rows into staging; a text naming the
        first row that failed, or None."""
        udid = self.phone.udid
        wanted = {}
        for r in rows:
            label = "%s/%s" % (r["domain"], r["path"])
            if not old and r["fid"] != file_id(r["domain"], r["path"]):
                return "The file id %s of %s does not match its domain and path" % (r["fid"], label)
            target = safe_join(staging, r["domain"], r["path"] or "")
            if target is None:
                self.note(event="refused_path", domain=r["domain"], path=r["path"])
                return "The path of %s leaves its domain" % label
            if r["flags"] == 2:
                os.makedirs(target, exist_ok=True)
            elif r["flags"] == 1:
                name = "%s/%s" % (udid, r["fid"]) if old else "%s/%s/%s" % (udid, r["fid"][:2], r["fid"])
                wanted[name] = (target, r, label)
        names = sorted(wanted)
        for i in range(0, len(names), 50):
            batch = names[i:i + 50]
            got = self.download(batch, 0.1 + 0.8 * (i + len(batch)) / max(1, len(names)))
            for name in batch:
                data = got.get(name)
                if data is None:
                    continue
                target, r, label = wanted[name]
                if keys is not None and data:
                    try:
                        key = keys.unwrap(r["key"], r["pclass"])
                    except Exception as e:
                        self.note(event="decrypt_failed", name=name, error=str(e))
                        return "The key of %s does not unwrap with its protection class %s" % (label, r["pclass"])
                    try:
                        data = backup_crypto.cbc_decrypt(key, backup_crypto.WHOLE_FILE_IV, data)
                    except Exception as e:
                        self.note(event="decrypt_failed", name=name, error=str(e))
                        return "The stored file of %s does not decrypt to its record's Size %s" % (label, r["size"])
                if r["size"] is not None and len(data) != r["size"]:
                    self.note(event="size_mismatch", name=name, size=len(data), expected=r["size"])
                    return "The stored file of %s has %d bytes, its record says %d" % (label, len(data), r["size"])
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
        return None

    @staticmethod
    def manifest_rows(path, keys):
        """The rows of a Manifest.db: fid, domain, path, flags, key (stored key), size and
        pclass (protection class) of every row."""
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
                row = {"fid": str(fid), "domain": str(domain), "path": str(rel or ""), "flags": flags,
                       "key": b"", "size": None, "pclass": None}
                if flags == 1:
                    if record_key is not None:
                        value = backup_crypto.cbc_decrypt(record_key, backup_crypto.RECORD_IV,
                                                          base64.b64decode(value))
                    info = backup_crypto.read_mbfile(bytes(value))
                    row["size"] = info["size"]
                    row["pclass"] = info["protectionClass"]
                    if keys is not None:
                        row["key"] = bytes.fromhex(info.get("encryptionKey", ""))
                out.append(row)
            return out
        finally:
            db.close()


# -- Manifest.mbdb (iOS before 10) ---------------------------------------------------------------

def mbdb_string(value):
    if value is None:
        return b"\xff\xff"
    b = value if isinstance(value, bytes) else value.encode("utf-8")
    return struct.pack(">H", len(b)) + b


def write_mbdb(path, records):
    """records: (domain, relative path, data or None for a folder)."""
    now = int(time.time())
    out = bytearray(b"mbdb\x05\x00")
    for i, (domain, rel, data) in enumerate(records):
        folder = data is None
        out += mbdb_string(domain) + mbdb_string(rel) + mbdb_string(None)
        out += mbdb_string(None if folder else hashlib.sha1(data).digest()) + mbdb_string(None)
        out += struct.pack(">HQIIIIIQBB", 0o40755 if folder else 0o100644, 3000 + i, 501, 501, now, now, now,
                           0 if folder else len(data), 0 if folder else 3, 0)
    with open(path, "wb") as f:
        f.write(out)


def mbdb_rows(data):
    """The rows of a Manifest.mbdb, in the form of manifest_rows."""
    if data[:6] != b"mbdb\x05\x00":
        raise ValueError("not a Manifest.mbdb")
    pos = 6
    out = []

    def string():
        nonlocal pos
        (n,) = struct.unpack(">H", data[pos:pos + 2])
        pos += 2
        if n == 0xFFFF:
            return None
        if pos + n > len(data):
            raise ValueError("a string runs past the end")
        v = data[pos:pos + n]
        pos += n
        return v

    while pos < len(data):
        domain, rel = string(), string()
        for _ in range(3):
            string()
        if pos + 40 > len(data):
            raise ValueError("a record runs past the end")
        mode, _inode, _uid, _gid, _m, _a, _c, size, pclass, nprops = struct.unpack(">HQIIIIIQBB", data[pos:pos + 40])
        pos += 40
        for _ in range(2 * nprops):
            string()
        domain = (domain or b"").decode("utf-8", "replace")
        rel = (rel or b"").decode("utf-8", "replace")
        kind = mode & 0o170000
        flags = 2 if kind == 0o040000 else 1 if kind == 0o100000 else 4
        out.append({"fid": file_id(domain, rel), "domain": domain, "path": rel, "flags": flags, "key": b"",
                    "size": size if flags == 1 else None, "pclass": pclass})
    return out
