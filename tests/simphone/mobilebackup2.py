"""The simulated phone's backup service (com.apple.mobilebackup2), led by the phone.

The phone's content is a backup folder with a Manifest.db (by default a small plain one
made here; a test points the phone at a folder of the backup generator with the control
command "backup" and its "content" key). A backup uploads its stored files under the phone's
own names below the apps' container paths, then its file list, Manifest.plist and a
finished Status.plist. A restore asks for Manifest.plist and Manifest.db, keeps the
Manifest.db it got, asks for every stored file that it lists and stores them by domain and
relative path in the folder "restored" of the state.
"""

import datetime
import hashlib
import os
import plistlib
import shutil
import sqlite3
import struct
import tempfile
import time
import uuid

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


def make_default_content(folder, phone):
    """A small plain backup of the phone: WhatsApp's two containers and a system file."""
    os.makedirs(folder, exist_ok=True)
    records = [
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
    values = phone.values[""]
    manifest = {
        "IsEncrypted": False,
        "Version": "10.0",
        "Date": datetime.datetime.utcnow().replace(microsecond=0),
        "SystemDomainsVersion": "24.0",
        "WasPasscodeSet": False,
        "Lockdown": {k: values[k] for k in ("DeviceName", "ProductType", "ProductVersion", "BuildVersion",
                                            "SerialNumber", "UniqueDeviceID")},
        "Applications": {},
    }
    with open(os.path.join(folder, "Manifest.plist"), "wb") as f:
        plistlib.dump(manifest, f)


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
                if request == "Backup":
                    self.backup(body)
                elif request == "Restore":
                    self.restore(body)
                else:
                    self.finish(1, "Unsupported request " + request)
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
        self.send(["DLMessageProcessMessage", {"ErrorCode": code, "ErrorDescription": description or "",
                                               "Content": ""}])

    # -- the phone's content ------------------------------------------------------------------

    def content_dir(self):
        folder = self.settings["content"]
        if folder:
            return folder
        folder = os.path.join(self.phone.state, "content")
        if not os.path.exists(os.path.join(folder, "Manifest.db")):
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
        with self.phone.lock:
            self.phone.restore_options = body.get("Options", {})
        got = self.download([udid + "/Manifest.plist"], 0.01)
        manifest = got.get(udid + "/Manifest.plist")
        got = self.download([udid + "/Manifest.db"], 0.02)
        db_bytes = got.get(udid + "/Manifest.db")
        if not db_bytes:
            return self.finish(2, "Could not read the Manifest.db of the backup")
        kept = os.path.join(self.phone.state, "received_Manifest.db")
        with open(kept, "wb") as f:
            f.write(db_bytes)
        if manifest:
            with open(os.path.join(self.phone.state, "received_Manifest.plist"), "wb") as f:
                f.write(manifest)
        try:
            db = sqlite3.connect("file:" + kept + "?mode=ro", uri=True)
            rows = db.execute("SELECT fileID, domain, relativePath, flags FROM Files "
                              "ORDER BY domain, relativePath").fetchall()
            db.close()
        except sqlite3.DatabaseError as e:
            self.note(event="bad_manifest", error=str(e))
            return self.finish(2, "The Manifest.db of the backup is damaged")
        restored = self.phone.restored_dir
        if os.path.exists(restored):
            shutil.rmtree(restored)
        os.makedirs(restored)
        wanted = {}
        for fid, domain, path, flags in rows:
            target = safe_join(restored, domain, path or "")
            if target is None:
                self.note(event="refused_path", domain=domain, path=path)
                continue
            if flags == 2:
                os.makedirs(target, exist_ok=True)
            elif flags == 1:
                wanted["%s/%s/%s" % (udid, fid[:2], fid)] = target
        names = sorted(wanted)
        for i in range(0, len(names), 50):
            batch = names[i:i + 50]
            got = self.download(batch, 0.1 + 0.8 * (i + len(batch)) / max(1, len(names)))
            for name in batch:
                data = got.get(name)
                if data is None:
                    continue
                os.makedirs(os.path.dirname(wanted[name]), exist_ok=True)
                with open(wanted[name], "wb") as f:
                    f.write(data)
        self.finish()
