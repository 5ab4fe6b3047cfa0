/*
 * Implements CreatedPathsGuard: paths noted by addFile, addFolder or makeFolder are removed by
 * undo(), which the destructor calls, unless release() has cleared the lists first.
 */
#include "common/UndoGuards.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

CreatedPathsGuard::~CreatedPathsGuard() {
    undo();
}

void CreatedPathsGuard::addFile(const QString& path) {
    m_files << path;
}

void CreatedPathsGuard::addFolder(const QString& path) {
    m_folders << path;
}

bool CreatedPathsGuard::makeFolder(const QString& path) {
    QStringList missing;
    // Walks up from the path and collects the missing ancestors, outermost first: for /a/b/c where
    // only /a exists, missing is /a/b then /a/b/c.
    for (QString p = QDir(path).absolutePath(); !QFileInfo::exists(p);) {
        missing.prepend(p);
        const QString parent = QFileInfo(p).absolutePath();
        if (parent == p) break;
        p = parent;
    }
    if (missing.isEmpty()) return QFileInfo(path).isDir();
    QDir().mkpath(path);
    for (const QString& m : missing)
        if (QFileInfo(m).isDir()) m_folders << m;
    return QFileInfo(path).isDir();
}

void CreatedPathsGuard::release() {
    m_files.clear();
    m_folders.clear();
}

void CreatedPathsGuard::undo() {
    for (const QString& f : m_files) QFile::remove(f);
    // Deepest first; a folder that holds anything else stays.
    for (int i = m_folders.size() - 1; i >= 0; --i) QDir().rmdir(m_folders[i]);
    release();
}
