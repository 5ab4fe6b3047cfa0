#!/usr/bin/env python3
"""A simulated iPhone for the tests: one process is one phone.

It listens on a unix socket as the USB device service (usbmuxd) would, and serves the
phone's lockdown service and the services the program and the stock clients use, over TLS
as a phone does (a control switches it off). A test starts it with

    simphone.py --socket <path> --state <folder> --udid <udid>

waits for the socket, points libusbmuxd at it with USBMUXD_SOCKET_ADDRESS=UNIX:<path>,
drives it through the control socket <state>/control.sock (one JSON object per line in,
one JSON object per line out; the commands are listed in README.md and in control()) and
stops it by its process id.

Everything the host asked is appended to <state>/record.jsonl, one JSON object per line,
and can also be read through the control command "record".

Only Python's standard library and python3-cryptography are used.
"""

import argparse
import hashlib
import json
import os
import plistlib
import secrets
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import uuid
import warnings

# The host library's old protocol versions and certificates draw deprecation warnings that
# say nothing about the test.
warnings.simplefilter("ignore")

LOCKDOWN_PORT = 62078
EMPTY = "___EmptyParameterString___"
U64 = 1 << 64

SERVICES = ("com.apple.mobilebackup2", "com.apple.afc", "com.apple.mobile.installation_proxy",
            "com.apple.mobile.notification_proxy", "com.apple.mobilesync")
FIRST_SERVICE_PORT = 49200


def to_unsigned(v):
    return v % U64 if isinstance(v, int) else v


def to_signed(v):
    if isinstance(v, int) and v >= (1 << 63):
        return v - U64
    return v


def jsonable(v):
    """A JSON form of a property-list value for the record."""
    if isinstance(v, dict):
        return {str(k): jsonable(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [jsonable(x) for x in v]
    if isinstance(v, (bytes, bytearray)):
        return {"$data": len(v)}
    if isinstance(v, int) and not isinstance(v, bool):
        return to_signed(v)
    if hasattr(v, "isoformat"):
        return v.isoformat()
    if isinstance(v, plistlib.UID):
        return {"$uid": v.data}
    return v


class Closed(Exception):
    pass


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            raise Closed()
        buf += chunk
    return bytes(buf)


class Conn:
    """One connection to a port of the phone: plain, or TLS once start_tls ran. A host that
    ends TLS (its close_notify) goes on in plain on the same connection, as after
    StopSession."""

    def __init__(self, sock, phone=None):
        self.sock = sock
        self.phone = phone
        self.tls = None
        self.incoming = self.outgoing = None
        self.pending = b""   # plain bytes that came behind the end of TLS

    def settimeout(self, t):
        self.sock.settimeout(t)

    def shutdown(self, how):
        self.sock.shutdown(how)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            return False
        self.incoming.write(chunk)
        return True

    def start_tls(self, ctx, what):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        if self.pending:
            self.incoming.write(self.pending)
            self.pending = b""
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        try:
            while True:
                try:
                    self.tls.do_handshake()
                    self._flush()
                    break
                except ssl.SSLWantReadError:
                    self._flush()
                    if not self._fill():
                        raise Closed()
        except ssl.SSLError as e:
            try:
                self._flush()
            except OSError:
                pass
            if self.phone is not None:
                self.phone.note("tls_failed", on=what, error=str(e))
            raise Closed()
        if self.phone is not None:
            self.phone.note("tls", on=what, version=self.tls.version())

    def recv(self, n):
        if self.tls is None:
            if self.pending:
                data, self.pending = self.pending[:n], self.pending[n:]
                return data
            return self.sock.recv(n)
        while True:
            try:
                data = self.tls.read(n)
                self._flush()
                if data or n == 0:
                    return data
            except ssl.SSLWantReadError:
                self._flush()
                if not self._fill():
                    return b""
                continue
            except ssl.SSLZeroReturnError:
                pass
            # The host ended TLS (its close_notify); what follows is plain.
            self.pending = self.incoming.read()
            self.tls = None
            if self.phone is not None:
                self.phone.note("tls_ended")
            return self.recv(n)

    def sendall(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        view = memoryview(bytes(data))
        while view:
            k = self.tls.write(view[:1 << 14])
            view = view[k:]
            self._flush()


# ----------------------------------------------------------------------------------------
# The phone's state
# ----------------------------------------------------------------------------------------

class Hub:
    """The simulated usbmuxd: the phones behind one socket, their pair records and the
    connections that listen for device events."""

    def __init__(self, state_dir, udid, version):
        self.lock = threading.RLock()
        self.state = os.path.abspath(state_dir)
        self.pair_dir = os.path.join(self.state, "pair_records")
        self.listeners = []          # sockets of "Listen" connections
        self.last_device_id = 0
        self.phones = []
        self.phones.append(Phone(self, self.state, udid, version))

    @property
    def main(self):
        return self.phones[0]

    def new_device_id(self):
        with self.lock:
            self.last_device_id += 1
            return self.last_device_id

    def add_phone(self, udid, version):
        with self.lock:
            if self.find(udid) is not None:
                raise ValueError("a phone with udid %s is there already" % udid)
            safe = "".join(c for c in udid if c.isalnum() or c in "-_") or "_"
            phone = Phone(self, os.path.join(self.state, "phones", safe), udid, version)
            self.phones.append(phone)
        phone.announce()
        return phone

    def find(self, udid):
        for p in self.phones:
            if p.udid == udid:
                return p
        return None

    def by_device_id(self, device_id):
        with self.lock:
            for p in self.phones:
                if p.attached and p.device_id == device_id:
                    return p
        return None

    def attached(self):
        with self.lock:
            return [p for p in self.phones if p.attached]

    def phone_for(self, msg):
        """The phone a usbmuxd message is about (the first phone when it names none)."""
        if isinstance(msg, dict):
            if "DeviceID" in msg:
                for p in self.phones:
                    if p.device_id == msg.get("DeviceID"):
                        return p
            if "PairRecordID" in msg:
                p = self.find(str(msg.get("PairRecordID")))
                if p is not None:
                    return p
        return self.main

    def pair_record_path(self, record_id):
        # Keep every record inside the state folder whatever id the host sends.
        safe = "".join(c for c in record_id if c.isalnum() or c in "-_")
        return os.path.join(self.pair_dir, (safe or "_") + ".plist")

    def broadcast(self, message):
        with self.lock:
            for s in list(self.listeners):
                try:
                    send_mux(s, message, 0)
                except OSError:
                    self.listeners.remove(s)


class Phone:
    def __init__(self, hub, state_dir, udid, version):
        self.hub = hub
        self.state = os.path.abspath(state_dir)
        self.udid = udid
        self.version = version
        self.device_id = hub.new_device_id()
        self.lock = hub.lock
        self.attached = True
        self.connections = set()     # sockets streaming to a port of the phone
        # Ports handed out by StartService and not yet connected to: port -> (service,
        # host id of the session). Each accepts one connection.
        self.open_ports = {}
        self.last_port = FIRST_SERVICE_PORT
        self.record_path = os.path.join(self.state, "record.jsonl")
        self.records = []
        os.makedirs(self.state, exist_ok=True)
        os.makedirs(hub.pair_dir, exist_ok=True)
        self.afc_root = os.path.join(self.state, "afc")
        self.afc_faults = {}         # (operation, path) -> AFC status code, or "drop"
        self.afc_fault_times = {}    # (operation, path) -> requests the fault still answers
        self.afc_info = {}           # path -> [(key, value)] over the file's own information
        os.makedirs(self.afc_root, exist_ok=True)
        self.key_pem = self._phone_key()
        self.buid = self._read_or_make("buid.txt", lambda: str(uuid.uuid4()).upper())
        self.wifi = self._read_or_make(
            "wifi.txt", lambda: ":".join("%02x" % b for b in secrets.token_bytes(6)))
        self.values = {
            "": {
                "DeviceName": "Test iPhone",
                "DeviceClass": "iPhone",
                "ProductType": "iPhone10,4",
                "ProductVersion": version,
                "BuildVersion": "16G77",
                "UniqueDeviceID": udid,
                "SerialNumber": "F2LSIMPHONE1",
                "MobileSubscriberCountryCode": "262",
                "WiFiAddress": self.wifi,
                "DevicePublicKey": self._public_key_pem(),
                "HardwareModel": "D201AP",
                "CPUArchitecture": "arm64",
                "ActivationState": "Activated",
                "PasswordProtected": False,
            },
            "com.apple.mobile.backup": {
                "CloudBackupEnabled": False,
                "WillEncrypt": False,
            },
            "com.apple.disk_usage": {
                "TotalDiskCapacity": 64 * 1024 ** 3,
                "AmountDataAvailable": 32 * 1024 ** 3,
            },
        }
        # Trust prompt: "accepted", "pending" or "denied"; pending_tries > 0 counts down
        # the Pair requests that still see the prompt waiting.
        self.trust = "accepted"
        self.pending_tries = 0
        self.pair_escrow = True
        self.refused = set()
        # Lockdown faults by request name: "close" (the answer stops half-way and the
        # connection closes), "not_dict" (an array instead of a dictionary), "wrong_types"
        # (numbers where strings are due), "detach" (the phone is unplugged on receipt).
        self.lockdown_faults = {}
        self.apps = [
            {
                "CFBundleIdentifier": "net.whatsapp.WhatsApp",
                "CFBundleDisplayName": "WhatsApp",
                "CFBundleShortVersionString": "2.19.80",
                "CFBundleVersion": "2.19.80.17",
                "ApplicationType": "User",
                "Container": "/private/var/mobile/Containers/Data/Application/"
                             "3F1C2A9E-5B7D-4E21-9C3A-0D8F6B2E1A47",
                "GroupContainers": {
                    "group.net.whatsapp.WhatsApp.shared":
                        "/private/var/mobile/Containers/Shared/AppGroup/"
                        "8A4E6C12-7F3B-4D95-B1E0-2C9D5A7F3E68",
                },
            },
        ]
        # mobilebackup2 behaviour (see the control command "backup").
        self.backup = {
            "final_code": 0,
            "final_description": "",
            "purge": False,
            "remote_error": False,  # "first" (or true) / "after_data": an error block in the first upload
            "oversized": False,
            "oversized_length": None,  # the announced block length of an oversized block
            "unknown_message": False,  # true or a message name: sent before the final message
            "moves": [],            # [[from, to], ...]: one DLMessageMoveItems before the final message
            "script": None,         # raw device-link messages sent in place of the conversation
            "block_delay_ms": 0,    # a pause between upload blocks
            "trickle_ms": 0,        # the second block of an upload sent a byte at a time, this far apart
            "trickle_bytes": 4,     # how many of its bytes come one at a time
            "close_after": "",      # "final" / "disconnect": the phone closes the connection right after
            "restore_requests": None,  # paths a restore asks for first ("{udid}" replaced)
            "full": False,          # every backup a full one, as the host's ForceFullBackup asks
            "describe": "snapshot",  # how Manifest.db, Manifest.plist and Status.plist go up
            "batch_files": 2,       # files per upload batch of an incremental backup
            "detach_in": "",        # "upload" or "download"
            "hello_error": 0,
            "content": "",          # a backup folder whose files the phone holds
            "password": "",         # its password when it is encrypted
            # folders (below the backup root, "{udid}" replaced) whose contents the phone
            # asks for after its files went up; None: the first two-hex folder
            "list_folders": None,
            # Points at which the phone waits until the control command "release" names them
            # (each waits with the note "held"): "lockdown" (the answer to every lockdown
            # request, as a phone busy or just woken takes its time), "session_tls" (the TLS
            # handshake after StartSession), "start_service" (the answer to StartService of the
            # backup service), "version_exchange" (the device link's first message), "hello"
            # (the answer to Hello), "request" (the first message after the request).
            "hold": [],
            "stall_in": "",         # "download": the phone stops reading in the middle of a file
            "stall_after_bytes": 65536,  # ... once this many bytes of one file came
            "refuse_connection": False,  # the service's connection is closed before its handshake
        }
        self.hold_cv = threading.Condition()
        self.unplugged = threading.Event()  # set while the phone is detached
        self.restored_dir = os.path.join(self.state, "restored")
        self.content_edits = {}      # "<domain>/<path>" -> new bytes, or None for a removed file
        self.content_generation = 0
        self.received_manifest = None
        # The hosts the phone trusts: host id -> the certificates it paired with
        # ("device": the phone's own TLS certificate for that host, "root": the host's root
        # that the host's TLS certificate must chain to), and the escrow bag it handed out.
        trusted = self._load_json("trusted_hosts.json", {})
        self.trusted = trusted if isinstance(trusted, dict) else {h: {} for h in trusted}
        self.tls = True              # sessions and services over TLS
        self.tls_contexts = {}
        self.lockdown_connections = 0

    # -- files of the state folder --------------------------------------------------------

    def _path(self, name):
        return os.path.join(self.state, name)

    def _read_or_make(self, name, make):
        p = self._path(name)
        if os.path.exists(p):
            with open(p) as f:
                return f.read().strip()
        v = make()
        with open(p, "w") as f:
            f.write(v)
        return v

    def _load_json(self, name, default):
        try:
            with open(self._path(name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return default

    def save_trusted(self):
        tmp = self._path("trusted_hosts.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.trusted, f)
        os.replace(tmp, self._path("trusted_hosts.json"))

    def _phone_key(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        p = self._path("phone_key.pem")
        if os.path.exists(p):
            with open(p, "rb") as f:
                return f.read()
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = key.private_bytes(serialization.Encoding.PEM,
                                serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption())
        with open(p, "wb") as f:
            f.write(pem)
        return pem

    def certificate_is_mine(self, pem):
        """Whether a certificate carries the phone's own public key."""
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        try:
            cert = x509.load_pem_x509_certificate(pem)
        except ValueError:
            return False
        mine = serialization.load_pem_private_key(self.key_pem, password=None).public_key()
        fmt = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        return cert.public_key().public_bytes(*fmt) == mine.public_bytes(*fmt)

    def tls_context(self, host_id):
        """The phone's side of TLS for a host it paired with: the device certificate of that
        pairing with the phone's own key, and the host's certificate required to chain to the
        root certificate of that pairing. None when the phone has no such pairing."""
        with self.lock:
            ctx = self.tls_contexts.get(host_id)
            host = self.trusted.get(host_id)
        if ctx is not None or not host or not host.get("device") or not host.get("root"):
            return ctx
        folder = os.path.join(self.state, "tls")
        os.makedirs(folder, exist_ok=True)
        safe = "".join(c for c in host_id if c.isalnum() or c == "-") or "_"
        chain = os.path.join(folder, safe + ".pem")
        with open(chain, "wb") as f:
            f.write(host["device"].encode() + b"\n" + self.key_pem)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # The host library signs its certificates with SHA-1 and speaks TLS 1.0 to phones
        # before iOS 10.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        # Up to TLS 1.2: a refused host certificate then fails the host's own handshake (in
        # TLS 1.3 the host would learn it only at its first read).
        ctx.maximum_version = ssl.TLSVersion.TLSv1 if self.major_version() < 10 else ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(chain)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cadata=host["root"])
        with self.lock:
            self.tls_contexts[host_id] = ctx
        return ctx

    def _public_key_pem(self):
        from cryptography.hazmat.primitives import serialization
        key = serialization.load_pem_private_key(self.key_pem, password=None)
        return key.public_key().public_bytes(serialization.Encoding.PEM,
                                             serialization.PublicFormat.PKCS1)

    def pair_record_path(self, record_id):
        return self.hub.pair_record_path(record_id)

    def major_version(self):
        try:
            return int(str(self.version).split(".")[0])
        except ValueError:
            return 0

    # -- the request record -----------------------------------------------------------------

    def note(self, kind, **fields):
        entry = {"kind": kind, "time": time.time()}
        entry.update({k: jsonable(v) for k, v in fields.items()})
        with self.lock:
            self.records.append(entry)
            with open(self.record_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    # -- device events ------------------------------------------------------------------------

    def hold(self, point):
        """Waits at point while a test holds the phone there; the notes "held" and "released"
        are the backup service's events whichever service waits."""
        with self.hold_cv:
            if point not in (self.backup.get("hold") or []):
                return
            self.note("mobilebackup2", event="held", at=point)
            while point in (self.backup.get("hold") or []):
                self.hold_cv.wait(1.0)
        self.note("mobilebackup2", event="released", at=point)

    def release(self, point):
        with self.hold_cv:
            self.backup["hold"] = [p for p in (self.backup.get("hold") or []) if p != point]
            self.hold_cv.notify_all()

    def device_entry(self, udid=None, network=False):
        props = {
            "DeviceID": self.device_id if udid is None else self.device_id + 100,
            "SerialNumber": self.udid if udid is None else udid,
            "ProductID": 0x12a8,
            "LocationID": 0,
        }
        if network:
            props["ConnectionType"] = "Network"
            props["NetworkAddress"] = bytes([0x10, 0x02]) + bytes(14)
            props["EscapedFullServiceName"] = "simphone._apple-mobdev2._tcp.local."
        else:
            props["ConnectionType"] = "USB"
            props["ConnectionSpeed"] = 480000000
        return {"DeviceID": props["DeviceID"], "MessageType": "Attached", "Properties": props}

    def broadcast(self, message):
        self.hub.broadcast(message)

    def open_port(self, service, host_id):
        with self.lock:
            self.last_port += 1
            if self.last_port > 65000:
                self.last_port = FIRST_SERVICE_PORT + 1
            self.open_ports[self.last_port] = (service, host_id)
            return self.last_port

    def claim_port(self, port):
        """The service behind a port the host connects to (None: refused). Lockdown always
        listens; a service port takes the one connection StartService announced."""
        if port == LOCKDOWN_PORT:
            return ("lockdown", None)
        with self.lock:
            return self.open_ports.pop(port, None)

    def announce(self):
        with self.lock:
            if self.attached:
                self.broadcast(self.device_entry())

    def set_attached(self, attached):
        with self.lock:
            if attached == self.attached:
                return
            self.attached = attached
            if attached:
                self.unplugged.clear()
                # usbmuxd numbers every attach anew.
                self.device_id = self.hub.new_device_id()
                self.broadcast(self.device_entry())
                return
            conns = list(self.connections)
            self.connections.clear()
            self.open_ports.clear()
            self.unplugged.set()
        # Noted before any connection closes: a host that sees its connection end may ask for
        # the record at once, and the detach must already be in it.
        self.note("detached")
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.broadcast({"MessageType": "Detached", "DeviceID": self.device_id})


# ----------------------------------------------------------------------------------------
# usbmuxd
# ----------------------------------------------------------------------------------------

def send_mux(sock, message, tag):
    payload = plistlib.dumps(message, fmt=plistlib.FMT_XML)
    sock.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload)


def mux_result(sock, tag, number):
    send_mux(sock, {"MessageType": "Result", "Number": number}, tag)


class MuxHandler(socketserver.BaseRequestHandler):
    def handle(self):
        hub = self.server.hub
        sock = self.request
        try:
            while True:
                length, _version, _mtype, tag = struct.unpack("<IIII", recv_exact(sock, 16))
                if length < 16 or length > (1 << 20):
                    hub.main.note("usbmuxd", message="", error="bad length %d" % length)
                    return
                try:
                    msg = plistlib.loads(recv_exact(sock, length - 16))
                except (plistlib.InvalidFileException, ValueError, TypeError) as e:
                    hub.main.note("usbmuxd", message="", error="not a plist: %s" % e)
                    return
                if not isinstance(msg, dict):
                    hub.main.note("usbmuxd", message="", error="not a dictionary")
                    mux_result(sock, tag, 1)
                    continue
                kind = msg.get("MessageType", "")
                phone = hub.phone_for(msg)
                phone.note("usbmuxd", message=kind,
                           args={k: v for k, v in msg.items()
                                 if k in ("DeviceID", "PortNumber", "PairRecordID")})
                if kind == "ListDevices":
                    send_mux(sock, {"DeviceList": [p.device_entry() for p in hub.attached()]}, tag)
                elif kind == "Listen":
                    mux_result(sock, tag, 0)
                    with hub.lock:
                        hub.listeners.append(sock)
                        for p in hub.attached():
                            send_mux(sock, p.device_entry(), 0)
                    # The connection stays open for events until the client closes it.
                    while sock.recv(4096):
                        pass
                    with hub.lock:
                        if sock in hub.listeners:
                            hub.listeners.remove(sock)
                    return
                elif kind == "Connect":
                    target = hub.by_device_id(msg.get("DeviceID"))
                    if target is None:
                        mux_result(sock, tag, 2)
                        continue
                    port = socket.ntohs(int(msg.get("PortNumber", 0)) & 0xffff)
                    claimed = target.claim_port(port)
                    if claimed is None:
                        target.note("refused_connect", port=port)
                        mux_result(sock, tag, 3)
                        continue
                    mux_result(sock, tag, 0)
                    with hub.lock:
                        target.connections.add(sock)
                    try:
                        serve_port(target, Conn(sock, target), *claimed)
                    finally:
                        with hub.lock:
                            target.connections.discard(sock)
                    return
                elif kind == "ReadBUID":
                    send_mux(sock, {"BUID": hub.main.buid}, tag)
                elif kind == "ReadPairRecord":
                    p = hub.pair_record_path(str(msg.get("PairRecordID", "")))
                    if os.path.exists(p):
                        with open(p, "rb") as f:
                            send_mux(sock, {"PairRecordData": f.read()}, tag)
                    else:
                        mux_result(sock, tag, 2)
                elif kind == "SavePairRecord":
                    data = msg.get("PairRecordData", b"")
                    if not isinstance(data, bytes):
                        mux_result(sock, tag, 1)
                        continue
                    with open(hub.pair_record_path(str(msg.get("PairRecordID", ""))), "wb") as f:
                        f.write(data)
                    mux_result(sock, tag, 0)
                    phone.broadcast({"MessageType": "Paired", "DeviceID": phone.device_id})
                elif kind == "DeletePairRecord":
                    p = hub.pair_record_path(str(msg.get("PairRecordID", "")))
                    if os.path.exists(p):
                        os.remove(p)
                    mux_result(sock, tag, 0)
                else:
                    mux_result(sock, tag, 1)
        except (Closed, OSError, plistlib.InvalidFileException, ValueError, struct.error, TypeError):
            return


def serve_port(phone, sock, service, host_id):
    if service == "lockdown":
        Lockdown(phone, sock).run()
        return
    if service in phone.refused:
        return
    if service == "com.apple.mobilebackup2" and phone.backup.get("refuse_connection"):
        # The service goes away before its handshake (a phone locked or unplugged just then).
        phone.note("mobilebackup2", event="dropped", reason="connection refused before the handshake")
        return
    if phone.tls:
        ctx = phone.tls_context(host_id)
        if ctx is None:
            phone.note("tls_failed", on=service, error="no pairing with certificates for this host")
            return
        try:
            sock.start_tls(ctx, service)
        except (Closed, OSError):
            return
    if service == "com.apple.mobile.installation_proxy":
        InstallationProxy(phone, sock).run()
    elif service == "com.apple.mobile.notification_proxy":
        NotificationProxy(phone, sock).run()
    elif service == "com.apple.afc":
        Afc(phone, sock).run()
    elif service == "com.apple.mobilebackup2":
        import mobilebackup2
        mobilebackup2.MobileBackup2(phone, sock, host_id).run()
    elif service == "com.apple.mobilesync":
        import mobilesync
        mobilesync.MobileSync(phone, sock).run()


# ----------------------------------------------------------------------------------------
# Property-list services (big-endian length, then a property list)
# ----------------------------------------------------------------------------------------

class PlistService:
    def __init__(self, phone, sock):
        self.phone = phone
        self.sock = sock

    def recv(self):
        (n,) = struct.unpack(">I", recv_exact(self.sock, 4))
        if n > (64 << 20):
            self.phone.note("malformed", service=type(self).__name__, error="announced length %d" % n)
            raise Closed()
        data = recv_exact(self.sock, n)
        try:
            return plistlib.loads(data)
        except (plistlib.InvalidFileException, ValueError, TypeError) as e:
            self.phone.note("malformed", service=type(self).__name__, error="not a plist: %s" % e)
            raise Closed()

    def send(self, obj, binary=False):
        data = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML,
                              sort_keys=False)
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def run(self):
        try:
            self.serve()
        except (Closed, OSError, plistlib.InvalidFileException, ValueError, struct.error):
            pass
        except (TypeError, AttributeError, KeyError) as e:
            # A message of the wrong shape: recorded, and the connection ends.
            self.phone.note("malformed", service=type(self).__name__, error="%s: %s" % (type(e).__name__, e))


# Values a phone gives without a session: the global ones that identify it.
PUBLIC_VALUES = {
    "BasebandCertId", "BasebandKeyHashInformation", "BasebandSerialNumber", "BasebandVersion", "BoardId",
    "BuildVersion", "CPUArchitecture", "ChipID", "DeviceClass", "DeviceColor", "DeviceName", "DevicePublicKey",
    "DieID", "HardwareModel", "HasSiDP", "PartitionType", "ProductName", "ProductType", "ProductVersion",
    "ProductionSOC", "ProtocolVersion", "SupportedDeviceFamilies", "TelephonyCapability", "UniqueChipID",
    "UniqueDeviceID", "WiFiAddress",
}
# Global values a host may change.
SETTABLE_GLOBAL = {"DeviceName", "TimeZone", "Uses24HourClock", "TimeIntervalSince1970"}


class Lockdown(PlistService):
    def serve(self):
        phone = self.phone
        self.session = None
        self.host_id = None
        with phone.lock:
            phone.lockdown_connections += 1
            self.connection = phone.lockdown_connections
        while True:
            req = self.recv()
            name = req.get("Request", "") if isinstance(req, dict) else ""
            if not isinstance(name, str):
                name = ""
            args = {k: v for k, v in req.items() if k not in ("Request", "Label")} \
                if isinstance(req, dict) else {}
            phone.note("lockdown", request=name, label=req.get("Label") if isinstance(req, dict) else None,
                       args=args, connection=self.connection, session=self.session is not None)
            if phone.lockdown_faults.get(name) == "detach":
                phone.set_attached(False)
                return
            phone.hold("lockdown")
            handler = getattr(self, "do_" + name, None) if name else None
            if handler is None:
                self.send({"Request": name, "Error": "InvalidRequest"})
                continue
            try:
                answer = handler(req)
            except (TypeError, AttributeError, ValueError, KeyError) as e:
                phone.note("lockdown_malformed", request=name, error="%s: %s" % (type(e).__name__, e))
                answer = {"Error": "InvalidRequest"}
            if answer is None:
                return
            answer["Request"] = name
            fault = phone.lockdown_faults.get(name)
            if fault == "close":
                data = plistlib.dumps(answer)
                self.sock.sendall(struct.pack(">I", len(data)) + data[:len(data) // 2])
                self.sock.shutdown(socket.SHUT_RDWR)
                return
            if fault == "not_dict":
                self.send([name, "Value"])
                continue
            if fault == "wrong_types":
                answer = wrong_types(answer)
            self.send(answer)
            if name == "StartSession" and answer.get("EnableSessionSSL") is True:
                ctx = phone.tls_context(self.host_id)
                if ctx is None:
                    phone.note("tls_failed", on="lockdown", error="no pairing with certificates for this host")
                    return
                # The host's ClientHello waits unread while the phone holds its handshake.
                phone.hold("session_tls")
                self.sock.start_tls(ctx, "lockdown")

    def do_QueryType(self, req):
        return {"Type": "com.apple.mobile.lockdown"}

    @staticmethod
    def domain_and_key(req):
        domain = req.get("Domain", "") or ""
        key = req.get("Key")
        if not isinstance(domain, str) or not (key is None or isinstance(key, str)):
            raise TypeError("Domain and Key are strings")
        return domain, key

    def do_GetValue(self, req):
        domain, key = self.domain_and_key(req)
        if self.session is None:
            # Without a session only the values that identify the phone.
            if domain or (key is not None and key not in PUBLIC_VALUES):
                return {"Error": "GetProhibited", **({"Domain": domain} if domain else {}),
                        **({"Key": key} if key is not None else {})}
            if key is None:
                with self.phone.lock:
                    return {"Value": {k: v for k, v in self.phone.values[""].items() if k in PUBLIC_VALUES}}
        with self.phone.lock:
            values = self.phone.values.get(domain)
            if values is None:
                return {"Error": "MissingValue", "Domain": domain}
            if key is None:
                return {"Domain": domain, "Value": dict(values)} if domain else {"Value": dict(values)}
            if key not in values:
                return {"Error": "MissingValue", "Key": key}
            ans = {"Key": key, "Value": values[key]}
            if domain:
                ans["Domain"] = domain
            return ans

    def writable(self, domain, key, verb):
        """The error of a write the phone refuses, or None."""
        if self.session is None:
            return {"Error": verb + "Prohibited"}
        if not domain and key not in SETTABLE_GLOBAL:
            return {"Error": "ImmutableValue" if verb == "Set" else "RemoveProhibited", "Key": key}
        return None

    def do_SetValue(self, req):
        domain, key = self.domain_and_key(req)
        if key is None or "Value" not in req:
            return {"Error": "MissingValue"}
        refused = self.writable(domain, key, "Set")
        if refused:
            return refused
        with self.phone.lock:
            self.phone.values.setdefault(domain, {})[key] = req["Value"]
        return {"Domain": domain, "Key": key}

    def do_RemoveValue(self, req):
        domain, key = self.domain_and_key(req)
        refused = self.writable(domain, key, "Remove")
        if refused:
            return refused
        with self.phone.lock:
            self.phone.values.get(domain, {}).pop(key, None)
        return {"Domain": domain, "Key": key}

    def do_Pair(self, req):
        phone = self.phone
        record = req.get("PairRecord", {})
        host_id = record.get("HostID", "") if isinstance(record, dict) else ""
        with phone.lock:
            trust = phone.trust
            if trust == "pending" and phone.pending_tries > 0:
                phone.pending_tries -= 1
                if phone.pending_tries == 0:
                    phone.trust = "accepted"
            escrow = phone.pair_escrow
        phone.note("pair", host_id=host_id, outcome=trust,
                   fields=sorted(record.keys()) if isinstance(record, dict) else [])
        if trust == "pending":
            return {"Error": "PairingDialogResponsePending"}
        if trust == "denied":
            return {"Error": "UserDeniedPairing"}
        if trust == "locked":
            return {"Error": "PasswordProtected"}
        if not host_id:
            return {"Error": "InvalidHostID"}
        device_cert = record.get("DeviceCertificate")
        if not isinstance(device_cert, bytes) or not phone.certificate_is_mine(device_cert):
            phone.note("pair", host_id=host_id, outcome="invalid_pair_record")
            return {"Error": "InvalidPairRecord"}
        bag = b"SIMPHONE-ESCROW-BAG-" + host_id.encode()
        with phone.lock:
            phone.trusted[host_id] = {"device": device_cert.decode("ascii", "replace"),
                                      "root": bytes(record.get("RootCertificate") or b"").decode("ascii", "replace"),
                                      "escrow": bag.hex()}
            phone.tls_contexts.pop(host_id, None)
            phone.save_trusted()
        answer = {}
        if escrow:
            answer["EscrowBag"] = bag
        return answer

    def _known_host(self, req):
        record = req.get("PairRecord", {})
        host_id = record.get("HostID", "") if isinstance(record, dict) else ""
        return host_id, host_id in self.phone.trusted

    def do_ValidatePair(self, req):
        host_id, known = self._known_host(req)
        return {} if known else {"Error": "InvalidHostID"}

    def do_Unpair(self, req):
        host_id, known = self._known_host(req)
        if not known:
            return {"Error": "InvalidHostID"}
        with self.phone.lock:
            self.phone.trusted.pop(host_id, None)
            self.phone.save_trusted()
        return {}

    def do_StartSession(self, req):
        host_id = req.get("HostID", "")
        if not isinstance(host_id, str) or host_id not in self.phone.trusted:
            return {"Error": "InvalidHostID"}
        if self.session is not None:
            return {"Error": "SessionActive"}
        self.session = str(uuid.uuid4()).upper()
        self.host_id = host_id
        return {"SessionID": self.session, "EnableSessionSSL": bool(self.phone.tls)}

    def do_StopSession(self, req):
        if self.session is None:
            return {"Error": "SessionInactive"}
        if req.get("SessionID") != self.session:
            return {"Error": "InvalidSessionID"}
        self.session = None
        return {}

    def do_StartService(self, req):
        phone = self.phone
        service = req.get("Service", "")
        escrow = req.get("EscrowBag")
        phone.note("start_service", service=service, escrow_bag=escrow is not None)
        if self.session is None:
            return {"Error": "SessionInactive", "Service": service}
        if service not in SERVICES or service in phone.refused:
            return {"Error": "InvalidService", "Service": service}
        if service == "com.apple.mobilebackup2":
            with phone.lock:
                locked = phone.values[""].get("PasswordProtected") is True
                bag = bytes.fromhex(phone.trusted.get(self.host_id, {}).get("escrow", ""))
            # A phone with a passcode opens its backup only with the escrow bag it gave this host.
            if locked and (not isinstance(escrow, bytes) or escrow != bag):
                return {"Error": "EscrowLocked", "Service": service}
        if service == "com.apple.mobilebackup2":
            phone.hold("start_service")
        port = phone.open_port(service, self.host_id)
        return {"Service": service, "Port": port, "EnableServiceSSL": bool(phone.tls)}

    def do_Goodbye(self, req):
        self.send({"Request": "Goodbye", "Result": "Success"})
        return None


def wrong_types(v):
    """The value with every string but the request's name turned into a number."""
    if isinstance(v, dict):
        return {k: (x if k == "Request" else wrong_types(x)) for k, x in v.items()}
    if isinstance(v, list):
        return [wrong_types(x) for x in v]
    if isinstance(v, str):
        return len(v)
    return v


class InstallationProxy(PlistService):
    def serve(self):
        while True:
            req = self.recv()
            cmd = req.get("Command", "")
            opts = req.get("ClientOptions", {}) or {}
            self.phone.note("installation_proxy", command=cmd, options=opts)
            if cmd != "Browse":
                self.send({"Error": "UnknownCommand", "ErrorDescription": "Unknown command " + cmd})
                continue
            kind = opts.get("ApplicationType", "Any")
            attrs = opts.get("ReturnAttributes")
            with self.phone.lock:
                apps = [dict(a) for a in self.phone.apps
                        if kind in ("Any", a.get("ApplicationType", "User"))]
            if attrs:
                apps = [{k: v for k, v in a.items() if k in attrs} for a in apps]
            # Pages as binary property lists, in the keys and order a phone sends them.
            index = 0
            while index < len(apps):
                part = apps[index:index + 2]
                self.send({"CurrentIndex": index, "CurrentAmount": len(part), "Status": "BrowsingApplications",
                           "CurrentList": part}, binary=True)
                index += len(part)
            self.send({"Status": "Complete"}, binary=True)


class NotificationProxy(PlistService):
    def serve(self):
        while True:
            req = self.recv()
            cmd = req.get("Command", "")
            self.phone.note("notification_proxy", command=cmd, name=req.get("Name"))
            if cmd == "Shutdown":
                self.send({"Command": "ProxyDeath"})
                return


# ----------------------------------------------------------------------------------------
# AFC over the folder "afc" of the state
# ----------------------------------------------------------------------------------------

AFC_MAGIC = b"CFA6LPAA"
AFC_STATUS, AFC_DATA, AFC_HANDLE, AFC_TELL_RESULT = 0x01, 0x02, 0x0E, 0x13


class Afc:
    def __init__(self, phone, sock):
        self.phone = phone
        self.sock = sock
        self.handles = {}
        self.handle_paths = {}
        self.next_handle = 1
        self.short = False
        self.drop_after = False
        self.detach_after = False

    def path(self, p):
        """The host's path inside the AFC folder; None when it leaves it."""
        parts = []
        for comp in p.replace("\\", "/").split("/"):
            if comp in ("", "."):
                continue
            if comp == "..":
                if not parts:
                    return None
                parts.pop()
                continue
            parts.append(comp)
        full = os.path.join(self.phone.afc_root, *parts)
        root = os.path.realpath(self.phone.afc_root)
        real = os.path.realpath(full)
        if real != root and not real.startswith(root + os.sep):
            return None
        return full

    def reply(self, num, op, payload=b""):
        # A phone sends data behind the header; status, handle and position in it.
        n = 40 + len(payload)
        this = 40 if op == AFC_DATA else n
        self.sock.sendall(AFC_MAGIC + struct.pack("<QQQQ", n, this, num, op) + payload)

    def status(self, num, code):
        self.reply(num, AFC_STATUS, struct.pack("<Q", code))

    def run(self):
        try:
            while True:
                head = recv_exact(self.sock, 40)
                if head[:8] != AFC_MAGIC:
                    self.phone.note("afc", op="bad_magic")
                    return
                entire, this, num, op = struct.unpack("<QQQQ", head[8:])
                if this < 40 or entire < this or entire > (64 << 20) + 40:
                    self.phone.note("afc", op="bad_length", entire=entire, this=this)
                    return
                args = recv_exact(self.sock, this - 40)
                data = recv_exact(self.sock, entire - this) if entire > this else b""
                self.dispatch(num, op, args, data)
        except (Closed, OSError, struct.error):
            pass
        finally:
            for f in self.handles.values():
                f.close()

    @staticmethod
    def cstr(b):
        return b.split(b"\0", 1)[0].decode("utf-8", "replace")

    def fault(self, num, op, name):
        """Answers as set for this operation on this path; True when the operation is done with.
        "short" and "drop_after" are noted for serve() and leave the operation to it."""
        self.short = False
        self.drop_after = False
        self.detach_after = False
        faults = self.phone.afc_faults
        if not faults or name is None:
            return False
        norm = "/" + "/".join(c for c in name.split("/") if c not in ("", "."))
        key = (op, name) if (op, name) in faults else (op, norm)
        code = faults.get(key)
        if code is None:
            return False
        with self.phone.lock:
            # A fault set for a number of requests is gone after the last of them.
            left = self.phone.afc_fault_times.get(key)
            if left is not None:
                if left <= 1:
                    self.phone.afc_fault_times.pop(key, None)
                    faults.pop(key, None)
                else:
                    self.phone.afc_fault_times[key] = left - 1
        self.phone.note("afc", op=op, path=name, fault=code)
        if code == "drop":
            # The phone goes away in the middle of the operation: no answer, the connection ends.
            raise Closed()
        if code == "detach":
            # The phone is unplugged in the middle of the operation; nothing of it is done.
            self.phone.set_attached(False)
            raise Closed()
        if code == "data":
            # Data where the status belongs; nothing is done.
            self.reply(num, AFC_DATA, b"not a status\0")
            return True
        if code == "short":
            # The bytes are taken and answered as written, but fewer of them are kept.
            self.short = True
            return False
        if code in ("drop_after", "detach_after"):
            # The operation is done, then the phone goes away before it answers (unplugged).
            self.drop_after = True
            self.detach_after = code == "detach_after"
            return False
        self.status(num, code)
        return True

    def dispatch(self, num, op, args, data):
        names = {0x03: "read_directory", 0x0A: "get_file_info", 0x09: "make_directory",
                 0x08: "remove_path", 0x22: "remove_path_and_contents", 0x18: "rename_path",
                 0x0D: "file_open", 0x0F: "file_read", 0x10: "file_write", 0x11: "file_seek",
                 0x12: "file_tell", 0x14: "file_close", 0x15: "file_truncate", 0x1B: "file_lock"}
        self.short = False
        self.drop_after = False
        if op in names:
            if op in (0x0F, 0x10, 0x11, 0x12, 0x14, 0x15, 0x1B):
                h = struct.unpack("<Q", args[:8])[0] if len(args) >= 8 else None
                name = self.handle_paths.get(h)
            elif op == 0x0D:
                name = self.cstr(args[8:])
            else:
                name = self.cstr(args)
            if self.fault(num, names[op], name):
                return
        if self.drop_after:
            # Done as asked; the answer is lost with the connection.
            self.reply = lambda *a, **k: None
            try:
                self.serve(num, op, args, data)
            except OSError:
                pass
            if self.detach_after:
                self.phone.set_attached(False)
            raise Closed()
        try:
            return self.serve(num, op, args, data)
        except OSError as e:
            # What the file system refused becomes the phone's status, as AFC answers it.
            import errno
            code = {errno.ENOENT: 8, errno.EACCES: 10, errno.EPERM: 10, errno.EEXIST: 16,
                    errno.ENOTDIR: 4, errno.EISDIR: 9, errno.ENOTEMPTY: 33,
                    errno.ENOSPC: 15}.get(e.errno, 1)
            self.phone.note("afc", op="os_error", code=op, error=str(e), status=code)
            return self.status(num, code)

    def serve(self, num, op, args, data):
        note = self.phone.note
        if len(args) < {0x0D: 8, 0x0F: 16, 0x10: 8, 0x11: 24, 0x12: 8, 0x14: 8, 0x15: 16,
                        0x1B: 16}.get(op, 0):
            note("afc", op="malformed", code=op, size=len(args))
            return self.status(num, 3)
        if op == 0x03:  # read a folder
            name = self.cstr(args)
            p = self.path(name)
            note("afc", op="read_directory", path=name)
            if p is None or not os.path.exists(p):
                return self.status(num, 8)
            if not os.path.isdir(p):
                return self.status(num, 4)
            names = [".", ".."] + sorted(os.listdir(p))
            return self.reply(num, AFC_DATA, b"".join(n.encode() + b"\0" for n in names))
        if op == 0x0A:  # file information
            name = self.cstr(args)
            p = self.path(name)
            note("afc", op="get_file_info", path=name)
            override = self.phone.afc_info.get(name)
            if override is None and p is not None:
                override = self.phone.afc_info.get("/" + os.path.relpath(p, self.phone.afc_root))
            exists = p is not None and os.path.lexists(p)
            if not exists and override is None:
                return self.status(num, 8)
            pairs = []
            if exists:
                st = os.lstat(p)
                kind = "S_IFDIR" if os.path.isdir(p) and not os.path.islink(p) else \
                    "S_IFLNK" if os.path.islink(p) else "S_IFREG"
                # Times in whole nanoseconds, as the phone gives them (never through a float).
                pairs = [("st_size", str(st.st_size)), ("st_blocks", str((st.st_size + 511) // 512)),
                         ("st_nlink", str(st.st_nlink)), ("st_ifmt", kind),
                         ("st_mtime", str(st.st_mtime_ns)), ("st_birthtime", str(st.st_mtime_ns))]
            for k, v in override or []:
                pairs = [(pk, pv) for pk, pv in pairs if pk != k]
                pairs.append((k, v))
            return self.reply(num, AFC_DATA, b"".join(k.encode() + b"\0" + v.encode() + b"\0"
                                                     for k, v in pairs))
        if op == 0x0B:  # device information
            note("afc", op="get_device_info")
            pairs = [("Model", "iPhone10,4"), ("FSTotalBytes", str(64 * 1024 ** 3)),
                     ("FSFreeBytes", str(32 * 1024 ** 3)), ("FSBlockSize", "4096")]
            return self.reply(num, AFC_DATA, b"".join(k.encode() + b"\0" + v.encode() + b"\0"
                                                     for k, v in pairs))
        if op == 0x09:  # make a folder
            name = self.cstr(args)
            p = self.path(name)
            note("afc", op="make_directory", path=name)
            if p is None:
                return self.status(num, 10)
            os.makedirs(p, exist_ok=True)
            return self.status(num, 0)
        if op in (0x08, 0x22):  # remove, remove with contents
            name = self.cstr(args)
            p = self.path(name)
            note("afc", op="remove_path" if op == 0x08 else "remove_path_and_contents", path=name)
            if p is None or p == self.phone.afc_root:
                return self.status(num, 10)
            if not os.path.lexists(p):
                return self.status(num, 8)
            if os.path.isdir(p) and not os.path.islink(p):
                if op == 0x08:
                    if os.listdir(p):
                        return self.status(num, 33)
                    os.rmdir(p)
                else:
                    import shutil
                    shutil.rmtree(p)
            else:
                os.remove(p)
            return self.status(num, 0)
        if op == 0x18:  # rename
            parts = args.split(b"\0")
            src, dst = (parts + [b"", b""])[:2]
            ps, pd = self.path(src.decode()), self.path(dst.decode())
            note("afc", op="rename_path", path=src.decode(), to=dst.decode())
            if ps is None or pd is None:
                return self.status(num, 10)
            if not os.path.lexists(ps):
                return self.status(num, 8)
            os.replace(ps, pd)
            return self.status(num, 0)
        if op == 0x0D:  # open
            (mode,) = struct.unpack("<Q", args[:8])
            name = self.cstr(args[8:])
            p = self.path(name)
            note("afc", op="file_open", path=name, mode=mode)
            if p is None:
                return self.status(num, 10)
            if os.path.isdir(p):
                return self.status(num, 9)
            flags = {1: "rb", 2: "r+b", 3: "w+b", 4: "w+b", 5: "a+b", 6: "a+b"}.get(mode, "rb")
            if flags in ("rb", "r+b") and not os.path.exists(p):
                if mode == 2:
                    flags = "w+b"
                else:
                    return self.status(num, 8)
            if not os.path.isdir(os.path.dirname(p)):
                return self.status(num, 8)
            h = self.next_handle
            self.next_handle += 1
            self.handles[h] = open(p, flags)
            self.handle_paths[h] = name
            return self.reply(num, AFC_HANDLE, struct.pack("<Q", h))
        if op in (0x0F, 0x10, 0x11, 0x12, 0x14, 0x15, 0x1B):
            (h,) = struct.unpack("<Q", args[:8])
            f = self.handles.get(h)
            if f is None:
                return self.status(num, 7)
            if op == 0x0F:
                (size,) = struct.unpack("<Q", args[8:16])
                chunk = f.read(min(size, 1 << 20))
                note("afc", op="file_read", size=len(chunk))
                return self.reply(num, AFC_DATA, chunk)
            if op == 0x10:
                f.write(data[:len(data) // 2] if self.short else data)
                note("afc", op="file_write", size=len(data))
                return self.status(num, 0)
            if op == 0x11:
                whence, offset = struct.unpack("<Qq", args[8:24])
                f.seek(offset, whence)
                note("afc", op="file_seek", offset=offset, whence=whence)
                return self.status(num, 0)
            if op == 0x12:
                note("afc", op="file_tell")
                return self.reply(num, AFC_TELL_RESULT, struct.pack("<Q", f.tell()))
            if op == 0x14:
                note("afc", op="file_close")
                f.close()
                del self.handles[h]
                self.handle_paths.pop(h, None)
                return self.status(num, 0)
            if op == 0x15:
                (size,) = struct.unpack("<Q", args[8:16])
                f.truncate(size)
                note("afc", op="file_truncate", size=size)
                return self.status(num, 0)
            if op == 0x1B:
                (lock_op,) = struct.unpack("<Q", args[8:16])
                note("afc", op="file_lock", lock=lock_op)
                return self.status(num, 0)
        note("afc", op="unknown", code=op)
        return self.status(num, 3)


# ----------------------------------------------------------------------------------------
# Control channel
# ----------------------------------------------------------------------------------------

class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        hub = self.server.hub
        for line in self.rfile:
            try:
                cmd = json.loads(line)
                answer = control_hub(hub, cmd)
            except Exception as e:  # report, keep the phone running
                answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


def control_hub(hub, cmd):
    """A command for the phones together, or for one phone ("phone": its udid, default the
    first phone)."""
    c = cmd.get("cmd")
    if c == "add_phone":
        phone = hub.add_phone(str(cmd["udid"]), str(cmd.get("version", "12.4.1")))
        return {"ok": True, "device_id": phone.device_id, "state": phone.state}
    if c == "listeners":
        with hub.lock:
            return {"ok": True, "count": len(hub.listeners)}
    if c == "phones":
        with hub.lock:
            return {"ok": True, "phones": [{"udid": p.udid, "device_id": p.device_id, "attached": p.attached,
                                            "version": p.version} for p in hub.phones]}
    phone = hub.find(cmd["phone"]) if cmd.get("phone") else hub.main
    if phone is None:
        raise KeyError("no phone with udid %r" % cmd.get("phone"))
    return control(phone, cmd)


def control(phone, cmd):
    """Applies one control command; answers {"ok": true, ...}."""
    c = cmd.get("cmd")
    ok = {"ok": True}
    if c == "ping":
        return ok
    if c == "set_value":
        with phone.lock:
            phone.values.setdefault(cmd.get("domain") or "", {})[cmd["key"]] = cmd["value"]
        return ok
    if c == "remove_value":
        with phone.lock:
            phone.values.get(cmd.get("domain") or "", {}).pop(cmd["key"], None)
        return ok
    if c == "get_value":
        with phone.lock:
            v = phone.values.get(cmd.get("domain") or "", {}).get(cmd["key"])
        return {"ok": True, "value": jsonable(v)}
    if c == "trust":
        with phone.lock:
            phone.trust = cmd["mode"]
            phone.pending_tries = int(cmd.get("tries", 0)) if cmd["mode"] == "pending" else 0
        return ok
    if c == "tls":
        with phone.lock:
            phone.tls = bool(cmd["on"])
        return ok
    if c == "passcode":
        with phone.lock:
            phone.values[""]["PasswordProtected"] = bool(cmd["on"])
        return ok
    if c == "pair_escrow":
        phone.pair_escrow = bool(cmd["on"])
        return ok
    if c == "refuse_service":
        with phone.lock:
            if cmd.get("on", True):
                phone.refused.add(cmd["service"])
            else:
                phone.refused.discard(cmd["service"])
        return ok
    if c == "apps":
        with phone.lock:
            phone.apps = cmd["apps"]
        return ok
    if c == "attach":
        phone.set_attached(True)
        return ok
    if c == "detach":
        phone.set_attached(False)
        return ok
    if c == "lockdown_fault":
        with phone.lock:
            if cmd.get("fault"):
                phone.lockdown_faults[cmd["request"]] = cmd["fault"]
            else:
                phone.lockdown_faults.pop(cmd["request"], None)
        return ok
    if c == "usb_attach":
        phone.broadcast(phone.device_entry(udid=cmd["udid"]))
        return ok
    if c == "network_attach":
        phone.broadcast(phone.device_entry(udid=cmd.get("udid", "0" * 40), network=True))
        return ok
    if c == "paired_event":
        phone.broadcast({"MessageType": "Paired", "DeviceID": phone.device_id})
        return ok
    if c == "afc_fault":
        with phone.lock:
            key = (cmd["op"], cmd["path"])
            phone.afc_fault_times.pop(key, None)
            if cmd.get("code") is None:
                phone.afc_faults.pop(key, None)
            else:
                code = cmd["code"]
                phone.afc_faults[key] = code if code in ("drop", "data", "short", "drop_after", "detach",
                                                         "detach_after") else int(code)
                if cmd.get("times") is not None:
                    phone.afc_fault_times[key] = int(cmd["times"])
        return ok
    if c == "afc_info":
        pairs = cmd.get("pairs")
        if isinstance(pairs, dict):
            pairs = list(pairs.items())
        with phone.lock:
            if pairs is None:
                phone.afc_info.pop(cmd["path"], None)
            else:
                phone.afc_info[cmd["path"]] = [(str(k), str(v)) for k, v in pairs]
        return ok
    if c == "device_id":
        with phone.lock:
            return {"ok": True, "device_id": phone.device_id, "attached": phone.attached}
    if c == "seed_pair":
        record = seed_pair_record(phone, bool(cmd.get("escrow", True)), bool(cmd.get("foreign", False)))
        return {"ok": True, "host_id": record["HostID"]}
    if c == "pair_record":
        p = phone.pair_record_path(cmd.get("udid") or phone.udid)
        if not os.path.exists(p):
            return {"ok": True, "exists": False}
        with open(p, "rb") as f:
            rec = plistlib.loads(f.read())
        return {"ok": True, "exists": True, "keys": sorted(rec.keys()),
                "host_id": rec.get("HostID"), "trusted": rec.get("HostID") in phone.trusted,
                "escrow_bag": len(rec.get("EscrowBag", b""))}
    if c == "forget_hosts":
        with phone.lock:
            phone.trusted.clear()
            phone.save_trusted()
        return ok
    if c == "drop_pair_record":
        p = phone.pair_record_path(phone.udid)
        if os.path.exists(p):
            os.remove(p)
        return ok
    if c == "release":
        phone.release(cmd["at"])
        return ok
    if c == "backup":
        with phone.lock:
            for k, v in cmd.items():
                if k not in ("cmd", "phone"):
                    if k not in phone.backup:
                        raise KeyError("unknown backup setting " + k)
                    phone.backup[k] = v
            if "password" in cmd:
                # A backup password and encrypted backups go together on a phone.
                phone.values.setdefault("com.apple.mobile.backup", {})["WillEncrypt"] = bool(cmd["password"])
        return ok
    if c == "content_edit":
        with phone.lock:
            for e in cmd["changes"]:
                text = e.get("text")
                phone.content_edits[e["domain"] + "/" + e["path"]] = None if text is None else text.encode("utf-8")
            phone.content_generation += 1
        return ok
    if c == "content_files":
        import mobilebackup2
        mb = mobilebackup2.MobileBackup2(phone, None)
        folder = mb.content_dir()
        keys, stored_keys = None, {}
        manifest_path = os.path.join(folder, "Manifest.plist")
        if os.path.exists(manifest_path) and phone.backup["password"]:
            with open(manifest_path, "rb") as f:
                manifest = plistlib.load(f)
            if manifest.get("IsEncrypted") is True:
                keys = mobilebackup2.Unlocked(manifest, phone.backup["password"])
                plain = os.path.join(phone.state, "content-Manifest-decrypted.db")
                with open(os.path.join(folder, "Manifest.db"), "rb") as f:
                    data = keys.decrypt_manifest(manifest["ManifestKey"], f.read())
                with open(plain, "wb") as f:
                    f.write(data)
                stored_keys = {r["fid"]: (r["key"], r["pclass"]) for r in mb.manifest_rows(plain, keys)}
        files = []
        for fid, domain, path, local in mb.stored_files(folder):
            with open(local, "rb") as f:
                data = f.read()
            clear = keys.decrypt(*stored_keys[fid][:1], data, stored_keys[fid][1]) if keys is not None and data else data
            files.append({"file_id": fid, "domain": domain, "path": path, "size": len(data),
                          "sha1": hashlib.sha1(data).hexdigest(), "plain_sha1": hashlib.sha1(clear).hexdigest(),
                          "phone_name": mb.device_name(domain, path)})
        return {"ok": True, "files": files}
    if c == "restored_files":
        files = {}
        root = phone.restored_dir
        for dirpath, _dirs, names in os.walk(root):
            for n in names:
                full = os.path.join(dirpath, n)
                with open(full, "rb") as f:
                    files[os.path.relpath(full, root)] = hashlib.sha1(f.read()).hexdigest()
        return {"ok": True, "files": files}
    if c == "record":
        with phone.lock:
            return {"ok": True, "record": list(phone.records)}
    if c == "clear_record":
        with phone.lock:
            phone.records.clear()
        return ok
    import mobilesync
    if c in mobilesync.COMMANDS:
        return jsonable(mobilesync.control(phone, cmd))
    raise KeyError("unknown command %r" % c)


def make_certificates(phone_public_key):
    """A root certificate and key, a host certificate and key signed by it, and a device
    certificate for the phone's public key signed by it, as the host library makes them
    when it pairs: PEM bytes (root_cert, root_key, host_cert, host_key, device_cert)."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    def key():
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def pem_key(k):
        return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                               serialization.NoEncryption())

    now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Simulated host root")])
    root_key, host_key = key(), key()

    def cert(public, serial, ca, subject):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(name).public_key(public)
             .serial_number(serial).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if not ca:
            b = b.add_extension(x509.KeyUsage(digital_signature=True, key_encipherment=True, content_commitment=False,
                                              data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                              crl_sign=False, encipher_only=False, decipher_only=False),
                                critical=True)
        return b.sign(root_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)

    root = cert(root_key.public_key(), 1, True, name)
    host = cert(host_key.public_key(), 2, False,
                x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Simulated host")]))
    device = cert(phone_public_key, 3, False, x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Simulated iPhone")]))
    return root, pem_key(root_key), host, pem_key(host_key), device


def seed_pair_record(phone, escrow, foreign=False):
    """A pair record as the host library would save it, already trusted by the phone: its
    certificates really sign and verify. With foreign, usbmuxd holds a record of another
    chain than the one the phone paired with (its TLS handshake then fails)."""
    from cryptography.hazmat.primitives import serialization
    host_id = str(uuid.uuid4()).upper()
    public = serialization.load_pem_private_key(phone.key_pem, password=None).public_key()
    root_cert, root_key, host_cert, host_key, device_cert = make_certificates(public)
    record = {
        "DeviceCertificate": device_cert,
        "HostCertificate": host_cert,
        "RootCertificate": root_cert,
        "HostPrivateKey": host_key,
        "RootPrivateKey": root_key,
        "HostID": host_id,
        "SystemBUID": phone.buid,
        "WiFiMACAddress": phone.wifi,
    }
    if escrow:
        record["EscrowBag"] = b"SIMPHONE-ESCROW-BAG-" + host_id.encode()
    if foreign:
        other = make_certificates(public)
        record.update({"DeviceCertificate": other[4], "HostCertificate": other[2], "RootCertificate": other[0],
                       "HostPrivateKey": other[3], "RootPrivateKey": other[1]})
    with open(phone.pair_record_path(phone.udid), "wb") as f:
        f.write(plistlib.dumps(record, fmt=plistlib.FMT_BINARY))
    with phone.lock:
        phone.trusted[host_id] = {"device": device_cert.decode(), "root": root_cert.decode(),
                                  "escrow": record.get("EscrowBag", b"SIMPHONE-ESCROW-BAG-" + host_id.encode()).hex()}
        phone.tls_contexts.pop(host_id, None)
        phone.save_trusted()
    return record


class ThreadingUnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", required=True, help="unix socket path of the simulated usbmuxd")
    ap.add_argument("--state", required=True, help="state folder of the phone")
    ap.add_argument("--udid", required=True)
    ap.add_argument("--version", default="12.4.1", help="ProductVersion")
    ap.add_argument("--control", help="control socket (default <state>/control.sock)")
    ap.add_argument("--keep-alive", action="store_true",
                    help="keep running when the process that started it ends (a phone started by hand)")
    a = ap.parse_args()

    if not a.keep_alive:
        # A phone whose test died with it goes too: no process outlives its test.
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.5)
            os._exit(0)

        threading.Thread(target=watch_parent, daemon=True).start()

    hub = Hub(a.state, a.udid, a.version)
    control_path = a.control or os.path.join(hub.state, "control.sock")
    for p in (a.socket, control_path):
        if os.path.exists(p):
            os.remove(p)
    ctl = ThreadingUnixServer(control_path, ControlHandler)
    ctl.hub = hub
    threading.Thread(target=ctl.serve_forever, daemon=True).start()
    mux = ThreadingUnixServer(a.socket, MuxHandler)
    mux.hub = hub
    try:
        mux.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
