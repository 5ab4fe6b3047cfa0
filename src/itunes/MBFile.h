#pragma once
// The MBFile keyed archive that carries one record of a Manifest.db file list. The writer is
// MBDBParser::mbFilePlist; the reader fills a record's fields from an archive's bytes.
#include <QByteArray>

#include "itunes/MBDBParser.h"

// Fills the archive fields of item (Target, Digest, EncryptionKey, Mode, InodeNumber, UserID,
// GroupID, LastModified, LastStatusChange, Birth, Size, ProtectionClass) from the bytes of an
// MBFile archive, binary or XML. Bytes that are no property list, or no keyed archive, leave
// the fields as they are; so does an entry that is missing or of another type.
void readMBFileArchive(const QByteArray& bytes, MBDBParser::_MBDBItem& item);
// The InodeNumber entry of a binary MBFile archive, read without decoding the rest: true with
// the number when the archive holds it plainly (an integer of up to 8 bytes, reached through
// "$top", "root" and "$objects" with no key written twice); false for every other form, which
// the caller then reads with readMBFileArchive.
bool readMBFileInodeNumber(const QByteArray& bytes, quint64* inode);
