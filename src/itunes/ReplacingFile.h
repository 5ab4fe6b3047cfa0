#pragma once
// A file written under a temporary name beside its destination and renamed over it only when
// complete. The rename replaces whatever stands at the destination (a link among them) and
// never writes through it; until commit() nothing at the destination changes, and a file not
// committed is removed.
#include <QFile>
#include <QString>
#include <QTemporaryFile>

class ReplacingFile {
public:
    explicit ReplacingFile(const QString& destination);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file (write-only, unbuffered). Throws std::runtime_error.
    QIODevice& openThrow();
    // Flushes the file to the disk and renames it over the destination. Throws
    // std::runtime_error; the destination is then unchanged.
    void commitThrow();

    // Opens, writes everything in holds, and commits. Throws std::runtime_error; the
    // destination is then unchanged.
    void copyFromThrow(QFile& in);

    const QString& destination() const { return m_destination; }

private:
    class File : public QTemporaryFile {
    public:
        using QTemporaryFile::QTemporaryFile;
        bool openUnbuffered() { return QTemporaryFile::open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    };

    QString m_destination;
    File m_file;
};
