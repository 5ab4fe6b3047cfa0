"""The simulated phone's sync service (com.apple.mobilesync), as libimobiledevice's mobilesync
client speaks to it.

After the device-link version exchange the host syncs one data class at a time: it starts a
session with its anchors, asks for the phone's records, which the phone sends in batches that
the host acknowledges one by one, then the phone says it is ready to receive, the host pings,
sends its own records in batches (each answered with the phone's new identifiers for the
records it did not know) and finishes. The phone keeps what the host sent only when the
session finishes; a message out of turn (a wrong direction) ends the session with
SDMessageCancelSession and keeps nothing of it.

Every message is a property list behind a 4-byte big-endian length, as on the other
property-list services; the phone sends binary property lists."""

import copy
import plistlib
import struct
import uuid

EMPTY = "___EmptyParameterString___"
MAX_MESSAGE = 64 << 20
ENTITY_KEY = "com.apple.syncservices.RecordEntityName"
OUT_OF_DATE = "Your computer's software is out of date. Please update and try again!"

# The data classes the phone syncs: the lowest data class version of a computer it syncs
# with, and the record entities of the class.
DATA_CLASSES = {
    "com.apple.Contacts": (106, ("com.apple.contacts.Contact", "com.apple.contacts.Group",
                                 "com.apple.contacts.Phone Number", "com.apple.contacts.Email Address",
                                 "com.apple.contacts.Street Address", "com.apple.contacts.URL",
                                 "com.apple.contacts.Related Name", "com.apple.contacts.IM",
                                 "com.apple.contacts.Date")),
    "com.apple.Calendars": (106, ("com.apple.calendars.Calendar", "com.apple.calendars.Event",
                                  "com.apple.calendars.AttendeeOrOrganizer", "com.apple.calendars.DisplayAlarm",
                                  "com.apple.calendars.AudioAlarm", "com.apple.calendars.Recurrence")),
    "com.apple.Bookmarks": (106, ("com.apple.bookmarks.Bookmark", "com.apple.bookmarks.Folder")),
    "com.apple.Notes": (106, ("com.apple.notes.Note",)),
    # The phone sends the mail accounts set up on it and takes none from a computer.
    "com.apple.MailAccounts": (106, ("com.apple.mail.Account",)),
}
READ_ONLY = {"com.apple.MailAccounts"}


def default_contacts():
    return {
        "1": {ENTITY_KEY: "com.apple.contacts.Contact", "first name": "Anna", "last name": "Becker",
              "display as company": "person"},
        "2": {ENTITY_KEY: "com.apple.contacts.Contact", "first name": "Jonas", "last name": "Wolf",
              "display as company": "person"},
        "3": {ENTITY_KEY: "com.apple.contacts.Phone Number", "contact": ["1"], "type": "mobile",
              "value": "+49 151 00000001"},
        "4": {ENTITY_KEY: "com.apple.contacts.Group", "name": "Family", "contacts": ["1", "2"]},
    }


class Store:
    """The phone's records of every data class, the anchor of its last finished session per
    class and the records changed since then."""

    def __init__(self):
        self.records = {dc: {} for dc in DATA_CLASSES}
        self.records["com.apple.Contacts"] = default_contacts()
        self.anchors = {}
        self.changed = {dc: set() for dc in DATA_CLASSES}
        self.next_id = 100
        self.batch_records = 2


def store(phone):
    with phone.lock:
        if getattr(phone, "sync_store", None) is None:
            phone.sync_store = Store()
        return phone.sync_store


def id_order(record_id):
    return (0, int(record_id), "") if record_id.isdigit() else (1, 0, record_id)


class Refused(Exception):
    """A message out of turn: the session ends with the reason."""


class HostGone(Exception):
    pass


class MobileSync:
    def __init__(self, phone, sock):
        self.phone = phone
        self.sock = sock
        self.store = store(phone)
        self.session = None

    # -- framing ---------------------------------------------------------------------------

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise HostGone()
            buf += chunk
        return bytes(buf)

    def recv(self):
        (n,) = struct.unpack(">I", self.recv_exact(4))
        if n > MAX_MESSAGE:
            self.note(event="malformed", error="announced length %d" % n)
            raise HostGone()
        try:
            return plistlib.loads(self.recv_exact(n))
        except (plistlib.InvalidFileException, ValueError, TypeError) as e:
            self.note(event="malformed", error="not a plist: %s" % e)
            raise HostGone()

    def send(self, msg):
        data = plistlib.dumps(msg, fmt=plistlib.FMT_BINARY, sort_keys=False)
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def note(self, **fields):
        self.phone.note("mobilesync", **fields)

    # -- the conversation ------------------------------------------------------------------

    def run(self):
        try:
            # Phones from iOS 14 on speak device-link version 400, earlier ones 300.
            major = 400 if self.phone.major_version() >= 14 else 300
            self.send(["DLMessageVersionExchange", major, 100])
            answer = self.recv()
            self.note(event="version_exchange", answer=answer)
            if not (isinstance(answer, list) and len(answer) >= 2 and answer[0] == "DLMessageVersionExchange"
                    and answer[1] == "DLVersionsOk"):
                return
            self.send(["DLMessageDeviceReady"])
            while True:
                msg = self.recv()
                if not isinstance(msg, list) or not msg or not isinstance(msg[0], str):
                    self.note(event="malformed", error="not a message: %r" % (msg,))
                    return
                name = msg[0]
                if name == "DLMessageDisconnect":
                    self.note(event="disconnect", message=msg[1] if len(msg) > 1 else None)
                    return
                try:
                    self.handle(name, msg)
                except Refused as e:
                    self.cancel(str(e))
        except (HostGone, OSError, EOFError, struct.error):
            if self.session is not None:
                self.note(event="closed", data_class=self.session["data_class"])
        except Exception as e:  # noqa: BLE001  (the simulator's own fault ends the connection, recorded)
            if type(e).__name__ != "Closed":
                self.note(event="phone_error", error="%s: %s" % (type(e).__name__, e))

    def cancel(self, reason):
        dc = self.session["data_class"] if self.session else ""
        self.note(event="refused", data_class=dc, reason=reason)
        self.session = None
        self.send(["SDMessageCancelSession", dc, reason])

    def expect(self, msg, name, states, size):
        """The session's data class, once the message fits the state of the session."""
        if self.session is None:
            raise Refused("%s without a sync session" % name)
        if self.session["state"] not in states:
            raise Refused("%s while the device %s" % (name, self.session["state"]))
        if len(msg) < size or msg[1] != self.session["data_class"]:
            raise Refused("%s for another data class than %s" % (name, self.session["data_class"]))
        return self.session["data_class"]

    def handle(self, name, msg):
        if name == "DLMessagePing":
            # The host's sign that it takes the turn to send.
            self.note(event="ping", message=msg[1] if len(msg) > 1 else None)
            if self.session is not None and self.session["state"] == "is ready to receive changes":
                self.session["state"] = "receives changes"
            return
        if name == "SDMessageSyncDataClassWithDevice":
            return self.start(msg)
        if name == "SDMessageCancelSession":
            self.note(event="host_cancel", data_class=msg[1] if len(msg) > 1 else None,
                      reason=msg[2] if len(msg) > 2 else None)
            self.session = None
            return
        if name in ("SDMessageGetAllRecordsFromDevice", "SDMessageGetChangesFromDevice"):
            dc = self.expect(msg, name, ("waits for a request",), 2)
            return self.start_sending(dc, name == "SDMessageGetAllRecordsFromDevice")
        if name == "SDMessageAcknowledgeChangesFromDevice":
            dc = self.expect(msg, name, ("waits for an acknowledgement",), 2)
            self.note(event="acknowledged", data_class=dc)
            return self.send_batch(dc)
        if name == "SDMessageProcessChanges":
            dc = self.expect(msg, name, ("receives changes",), 4)
            return self.receive_changes(dc, msg)
        if name == "SDMessageClearAllRecordsOnDevice":
            dc = self.expect(msg, name, ("receives changes",), 2)
            if dc in READ_ONLY:
                raise Refused("the device takes no %s from a computer" % dc)
            self.session["staged"] = {}
            self.note(event="clear_all", data_class=dc)
            return self.send(["SDMessageDeviceWillClearAllRecords", dc])
        if name == "SDMessageFinishSessionOnDevice":
            dc = self.expect(msg, name, ("is ready to receive changes", "received all changes"), 2)
            return self.finish(dc)
        raise Refused("unknown message %s" % name)

    def start(self, msg):
        if self.session is not None:
            raise Refused("a second sync session while %s is running" % self.session["data_class"])
        dc = msg[1] if len(msg) > 1 else None
        device_anchor = msg[2] if len(msg) > 2 else None
        computer_anchor = msg[3] if len(msg) > 3 else None
        version = msg[4] if len(msg) > 4 else None
        self.note(event="start", data_class=dc, device_anchor=device_anchor, computer_anchor=computer_anchor,
                  version=version)
        if not (isinstance(dc, str) and isinstance(device_anchor, str) and isinstance(computer_anchor, str)
                and isinstance(version, int) and not isinstance(version, bool)):
            self.note(event="malformed", error="SDMessageSyncDataClassWithDevice of the wrong shape")
            raise HostGone()
        if dc not in DATA_CLASSES:
            return self.refuse_start(dc, "The device does not sync %s." % dc)
        lowest, _entities = DATA_CLASSES[dc]
        if version < lowest:
            return self.refuse_start(dc, OUT_OF_DATE)
        with self.phone.lock:
            fast = device_anchor == self.store.anchors.get(dc)
            staged = copy.deepcopy(self.store.records[dc])
        sync_type = "SDSyncTypeFast" if fast else "SDSyncTypeSlow"
        anchor = str(uuid.uuid4()).upper()
        self.session = {"data_class": dc, "state": "waits for a request", "anchor": anchor, "fast": fast,
                        "staged": staged, "outgoing": [], "mapping": {}}
        self.note(event="started", data_class=dc, sync_type=sync_type, anchor=anchor)
        self.send(["SDMessageSyncDataClassWithComputer", dc, anchor, computer_anchor, sync_type, lowest])

    def refuse_start(self, dc, reason):
        self.note(event="refused_start", data_class=dc, reason=reason)
        self.send(["SDMessageRefuseToSyncDataClassWithComputer", dc, reason])

    def start_sending(self, dc, everything):
        with self.phone.lock:
            records = self.store.records[dc]
            ids = sorted(records if everything or not self.session["fast"] else
                         (i for i in self.store.changed[dc] if i in records), key=id_order)
            batch = max(1, int(self.store.batch_records))
            outgoing = [{i: copy.deepcopy(records[i]) for i in ids[k:k + batch]} for k in range(0, len(ids), batch)]
        self.session["outgoing"] = outgoing or [{}]
        self.session["all_sent"] = everything or not self.session["fast"]
        self.note(event="send_records", data_class=dc, records=len(ids), batches=len(self.session["outgoing"]))
        self.send_batch(dc)

    def send_batch(self, dc):
        """The next batch of the phone's records, or, after the last one was acknowledged, the
        turn to the computer."""
        outgoing = self.session["outgoing"]
        if not outgoing:
            self.session["state"] = "is ready to receive changes"
            self.note(event="ready_to_receive", data_class=dc)
            return self.send(["SDMessageDeviceReadyToReceiveChanges", dc])
        batch = outgoing.pop(0)
        more = bool(outgoing)
        actions = EMPTY
        if not more:
            actions = {"SyncDeviceLinkEntityNamesKey": list(DATA_CLASSES[dc][1]),
                       "SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey": self.session["all_sent"]}
        self.session["state"] = "waits for an acknowledgement"
        self.note(event="sent_batch", data_class=dc, ids=sorted(batch, key=id_order), more=more)
        self.send(["SDMessageProcessChanges", dc, batch, more, actions])

    def receive_changes(self, dc, msg):
        entities = msg[2]
        more = msg[3]
        if not isinstance(entities, dict) or not isinstance(more, bool):
            raise Refused("SDMessageProcessChanges of the wrong shape")
        if dc in READ_ONLY and entities:
            raise Refused("the device takes no %s from a computer" % dc)
        known = DATA_CLASSES[dc][1]
        for record_id, record in entities.items():
            if not isinstance(record, dict) or record.get(ENTITY_KEY) not in known:
                raise Refused("record %s is no record of %s" % (record_id, dc))
        staged = self.session["staged"]
        mapping = {}
        for record_id, record in entities.items():
            if record_id not in staged:
                with self.phone.lock:
                    new_id = str(self.store.next_id)
                    self.store.next_id += 1
                mapping[record_id] = new_id
                record_id = new_id
            staged[record_id] = copy.deepcopy(record)
        # References between the records (lists of identifiers) follow the new identifiers.
        remapped = self.session["mapping"]
        remapped.update(mapping)
        for record in staged.values():
            for key, value in record.items():
                if isinstance(value, list):
                    record[key] = [remapped.get(v, v) if isinstance(v, str) else v for v in value]
        self.note(event="received_batch", data_class=dc, ids=sorted(entities, key=id_order), more=more,
                  mapping=mapping)
        if not more:
            self.session["state"] = "received all changes"
        self.send(["SDMessageRemapRecordIdentifiers", dc, mapping if mapping else EMPTY])

    def finish(self, dc):
        with self.phone.lock:
            self.store.records[dc] = self.session["staged"]
            self.store.anchors[dc] = self.session["anchor"]
            self.store.changed[dc] = set()
        self.note(event="finished", data_class=dc, records=len(self.session["staged"]))
        self.session = None
        self.send(["SDMessageDeviceFinishedSession", dc])


def control(phone, cmd):
    """The control commands of the sync service: "sync_records" sets (with "records") or reads
    the phone's records of a data class; "sync" sets the number of records per batch."""
    s = store(phone)
    if cmd.get("cmd") == "sync":
        with phone.lock:
            if "batch_records" in cmd:
                s.batch_records = int(cmd["batch_records"])
        return {"ok": True}
    dc = cmd["data_class"]
    if dc not in DATA_CLASSES:
        raise KeyError("unknown data class %r" % dc)
    with phone.lock:
        if cmd.get("records") is not None:
            new = {str(k): v for k, v in cmd["records"].items()}
            old = s.records[dc]
            s.changed[dc] |= {i for i in new if old.get(i) != new[i]}
            s.records[dc] = new
        return {"ok": True, "records": copy.deepcopy(s.records[dc]), "anchor": s.anchors.get(dc)}


COMMANDS = ("sync", "sync_records")
