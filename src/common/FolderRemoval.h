#pragma once
// A folder tree removed with everything in it when the guard goes: the copies of a backup's
// files that a command works on. With emptyParent, the folder above it goes too when nothing
// else is left there.
#include <QDir>
#include <QFileInfo>
#include <QString>

#include "common/FileUtils.h"

class FolderRemoval {
public:
    explicit FolderRemoval(QString path = QString(), bool emptyParent = false)
        : m_path(std::move(path)), m_emptyParent(emptyParent) {}
    ~FolderRemoval() {
        if (m_path.isEmpty()) return;
        g_delDirCascade(m_path);
        if (QFileInfo::exists(m_path))
            qWarning("FolderRemoval: %s could not be removed completely", qUtf8Printable(m_path));
        else if (m_emptyParent)
            QDir().rmdir(QFileInfo(m_path).absolutePath());
    }
    FolderRemoval(const FolderRemoval&) = delete;
    FolderRemoval& operator=(const FolderRemoval&) = delete;
    void set(const QString& path, bool emptyParent) {
        m_path = path;
        m_emptyParent = emptyParent;
    }

private:
    QString m_path;
    bool m_emptyParent;
};
