#pragma once
// Makes chosen system calls on chosen files fail (or write only part of what they are given), as
// a broken or full disk would, for the tests of what a failure does to a write. The calls of the
// whole process go through this stand-in; unarmed it only passes them on.
#include <QByteArray>
#include <QList>

namespace failingcalls {

enum class Call {
    OpenAt,    // openat(), of a file whose new name holds the part
    Write,     // write()
    Fsync,     // fsync()
    Futimens,  // futimens()
    Close,     // close() (the descriptor is closed, and the error reported, as NFS does)
};

struct Fault {
    Call call = Call::Write;
    QList<QByteArray> names;  // the fault strikes a file whose path holds one of these
    int error = 0;            // the errno given; 0 for a write that only writes short
    // Write: each call on such a file first writes only part of what it was given (half, at least
    // one byte) and answers that; with an error the call after such a short write fails.
    bool shortWrites = false;
};

// Arms fault for the calls that follow (from any thread) while the object lives.
class Armed {
public:
    explicit Armed(const Fault& fault);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

    // How many calls the fault struck (short writes counted).
    int struck() const;
};

}  // namespace failingcalls
