#include "itunes/IOSLoadWAFromiTunesThread.h"

#include <QDebug>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QVector>

#include <stdexcept>

#include <climits>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "common/FileUtils.h"
#include "common/PrivateFolder.h"
#include "common/PrivateTempDir.h"
#include "common/ProgressForm.h"
#include "common/SafePath.h"
#include "common/ThrowText.h"
#include "common/pathutil.h"
#include "whatsapp/WhatsAppPlaces.h"

namespace {

bool sameName(const QString& a, const char* b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The first child of node whose name is name, ignoring case; null when none.
const BackupManifest::_FileNode* childNamed(const BackupManifest::_FileNode* node, const char* name) {
    for (const BackupManifest::_FileNode* child : node->children)
        if (sameName(child->name, name)) return child;
    return nullptr;
}

// True when an existing path is a link or belongs to another user.
bool isForeignOrLink(const QString& path) {
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != geteuid();
}

}  // namespace

IOSLoadWAFromiTunesThread::IOSLoadWAFromiTunesThread(BackupManifest* manifest, ProgressForm& progress,
                                                     const QString& dir, QObject* parent)
    : QThread(parent), m_manifest(manifest), m_progress(&progress) {
    if (!dir.isEmpty()) {
        m_cacheRoot = QDir(dir);
        return;
    }
    const QString base = g_privateTempPath();
    m_rootUsable = !base.isEmpty();
    m_cacheRoot = QDir(
        QDir(base).absoluteFilePath(QStringLiteral("tamberlinox-itunes_cache/") + manifest->dirPathMd5()));
}

IOSLoadWAFromiTunesThread::~IOSLoadWAFromiTunesThread() {
    wait();
}

QString IOSLoadWAFromiTunesThread::noWhatsAppDataText() {
    return QStringLiteral(
        "Found no WhatsApp data in your iTunes Backup. Please check if you have installed and logined "
        "WhatsApp "
        "Messenger on your iPhone.");
}

bool IOSLoadWAFromiTunesThread::cancelled() const {
    return m_progress->isCancel() || isInterruptionRequested();
}

QString IOSLoadWAFromiTunesThread::targetPath(const QString& rel) const {
    const QString path = safepath::resolveInside(m_cacheRoot, rel);
    if (path.isEmpty())
        qWarning("IOSLoadWAFromiTunesThread, skipped %s: outside the cache folder", qUtf8Printable(rel));
    return path;
}

void IOSLoadWAFromiTunesThread::run() {
    m_progress->invokeUpdateProgress(tr("IDS_LOADING_ITUNES_BACKUP"), 99, QString());

    const BackupManifest::_FileNode* appNode = nullptr;
    const BackupManifest::_FileNode* groupNode = nullptr;
    for (const BackupManifest::_FileNode* top : m_manifest->root.children) {
        if (sameName(top->name, "Applications")) {
            if (const BackupManifest::_FileNode* found = childNamed(top, waplaces::kBundleId))
                appNode = found;
        } else if (sameName(top->name, "AppDomainGroup")) {
            if (const BackupManifest::_FileNode* found = childNamed(top, waplaces::kGroupId))
                groupNode = found;
        }
    }
    if (!appNode) {
        m_progress->invokeErrorOccurred(noWhatsAppDataText());
        return;
    }

    const QString rootPath = m_cacheRoot.absolutePath();
    if (!m_rootUsable) {
        m_progress->invokeErrorOccurred(tr("Cannot find a private temporary folder for the backup's files."));
        return;
    }
    if (QFileInfo(rootPath).isSymLink() || (QFileInfo::exists(rootPath) && isForeignOrLink(rootPath))) {
        m_progress->invokeErrorOccurred(
            tr("The folder %1 is a link or belongs to another user; it is not used.")
                .arg(htmlEncode(rootPath)));
        return;
    }
    // Chat folders are named after phone numbers: only this user may list them.
    if (!g_mkpathPrivate(rootPath)) {
        m_progress->invokeErrorOccurred(tr("can not create %1.").arg(htmlEncode(rootPath)));
        return;
    }

    const long nameMax = pathconf(QFile::encodeName(rootPath).constData(), _PC_NAME_MAX);
    m_nameMax = nameMax > 0 ? int(qMin(nameMax, 4096L)) : 255;

    const QString app = QLatin1String(waplaces::kBundleId);
    const QString documents = app + QLatin1Char('/') + QLatin1String(waplaces::kDocuments);
    const QString library = app + QLatin1Char('/') + QLatin1String(waplaces::kLibrary);
    try {
        const QString oldDocuments = m_cacheRoot.absoluteFilePath(documents);
        if (QFileInfo::exists(oldDocuments)) g_delDirCascade(oldDocuments);

        // The app container always becomes "net.whatsapp.WhatsApp", whatever the letter case of
        // its node: the group's files join it there, also on file systems that tell case apart.
        m_progress->invokeUpdateProgress(QString(), -1, tr("IDS_CACHING_BACKUP_FILE_%1").arg(appNode->name));
        if (cancelled()) throw -1;
        ::mkdir(QFile::encodeName(m_cacheRoot.absoluteFilePath(app)).constData(), 0700);
        if (targetPath(app).isEmpty()) g_throwText(tr("can not create %1.").arg(app));
        for (const BackupManifest::_FileNode* child : appNode->children) copyThrow(child, app, true);

        if (groupNode) {
            for (const BackupManifest::_FileNode* child : groupNode->children) {
                const QString path = child->item.relativePath.toString();
                if (!child->item.isFolder()) {
                    copyThrow(child, documents, true);
                } else if (sameName(path, waplaces::kMedia)) {
                    copyThrow(child, library, false);
                } else if (sameName(path, waplaces::kMessage)) {
                    for (const BackupManifest::_FileNode* grandchild : child->children)
                        if (sameName(grandchild->name, waplaces::kMedia))
                            copyThrow(grandchild, library, false);
                } else if (sameName(path, waplaces::kLibrary)) {
                    for (const BackupManifest::_FileNode* grandchild : child->children)
                        copyThrow(grandchild, library, true);
                }
            }
        }
        m_progress->invokeSucceed(QString());
    } catch (int) {
        g_delDirCascade(rootPath);
    } catch (const std::exception& e) {
        g_delDirCascade(rootPath);
        m_progress->invokeErrorOccurred(htmlEncode(QString::fromUtf8(e.what())));
    }
}

void IOSLoadWAFromiTunesThread::copyThrow(const BackupManifest::_FileNode* node, const QString& destRel,
                                          bool overwrite) {
    // Walked with a list of its own, never by recursion: a backup may nest folders thousands
    // deep, and a worker thread's stack can be small. Children are taken in tree order.
    struct Step {
        const BackupManifest::_FileNode* node;
        QString destRel;
        // destRel is a folder this walk made and found to be no link, inside a folder checked
        // before: what is below it needs no look through every folder above it again.
        bool checkedFolder;
    };
    QVector<Step> pending{Step{node, destRel, false}};
    while (!pending.isEmpty()) {
        const Step step = pending.takeLast();
        const BackupManifest::_FileNode* current = step.node;
        m_progress->invokeUpdateProgress(QString(), -1, tr("IDS_CACHING_BACKUP_FILE_%1").arg(current->name));
        if (cancelled()) throw -1;

        const QString name = pathutil::encodeFileName(current->name);
        if (!safepath::isSafeFileName(name)) {
            qWarning("IOSLoadWAFromiTunesThread, skipped a node without a usable name");
            continue;
        }
        const QString rel = step.destRel + QLatin1Char('/') + name;
        if (!fitsFileSystem(rel, current->item.isFolder())) continue;

        if (current->item.isFolder()) {
            if (!step.checkedFolder && targetPath(rel).isEmpty()) continue;
            const QString path = m_cacheRoot.absoluteFilePath(rel);
            ::mkdir(QFile::encodeName(path).constData(), 0700);
            // Checked again now that it exists: a link placed there must not lead out.
            if (step.checkedFolder ? !isRealFolder(path) : targetPath(rel).isEmpty()) {
                if (step.checkedFolder)
                    qWarning("IOSLoadWAFromiTunesThread, skipped %s: not a folder", qUtf8Printable(rel));
                continue;
            }
            for (int i = current->children.size() - 1; i >= 0; --i)
                pending.append(Step{current->children.at(i), rel, true});
            continue;
        }
        copyFileNodeThrow(current, step.destRel, rel, overwrite, step.checkedFolder);
    }
}

bool IOSLoadWAFromiTunesThread::isRealFolder(const QString& path) {
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IOSLoadWAFromiTunesThread::fitsFileSystem(const QString& rel, bool folder) const {
    // A file is written under its name and a temporary suffix of 7 characters first.
    const int suffix = folder ? 0 : 7;
    const QByteArray path = QFile::encodeName(m_cacheRoot.absoluteFilePath(rel));
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    if (name.size() + suffix > m_nameMax || path.size() + suffix >= PATH_MAX) {
        qWarning("IOSLoadWAFromiTunesThread, skipped %s: the name is too long for the file system",
                 qUtf8Printable(rel));
        return false;
    }
    return true;
}

void IOSLoadWAFromiTunesThread::copyFileNodeThrow(const BackupManifest::_FileNode* node,
                                                  const QString& destRel, const QString& rel, bool overwrite,
                                                  bool checkedFolder) {
    const QString stored = MBDBParser::getBKFilePath(m_manifest->folder, node->item.backupFileName(), false);
    const bool plainFile = safepath::isPlainFileBelow(m_manifest->folder, stored);
    if (!plainFile) {
        struct stat st;
        if (lstat(QFile::encodeName(stored).constData(), &st) == 0) {
            // A link (or anything but a file) where a stored file belongs is never followed.
            qWarning("IOSLoadWAFromiTunesThread, skipped %s: its stored file is no regular file",
                     qUtf8Printable(rel));
            return;
        }
        // An encrypted backup keeps no stored file for an empty one.
        if (!m_manifest->info.IsEncrypted || node->item.Size != 0) return;
    }

    QString target;
    if (checkedFolder) {
        // The file goes in place by a rename, which replaces a link at the target, never follows it.
        target = m_cacheRoot.absoluteFilePath(rel);
    } else {
        g_mkpathPrivate(m_cacheRoot.absoluteFilePath(destRel));
        if (targetPath(destRel).isEmpty()) return;
        target = targetPath(rel);
        if (target.isEmpty()) return;
    }
    if (!overwrite && QFileInfo(target).size() >= 1) return;
    if (plainFile) {
        m_manifest->copyFile(node, target, nullptr, nullptr);
        return;
    }
    // The empty file goes in place like a copy: written beside the target and renamed over it,
    // so that a link left at the target is replaced, not followed.
    QTemporaryFile empty(target + QStringLiteral(".XXXXXX"));
    if (!empty.open()) g_throwText(tr("can not create %1.").arg(target));
    empty.close();
    if (::rename(QFile::encodeName(empty.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        g_throwText(tr("can not create %1.").arg(target));
    empty.setAutoRemove(false);
    struct utimbuf times;
    times.actime = time_t(qint32(node->item.LastModified));
    times.modtime = times.actime;
    utime(QFile::encodeName(target).constData(), &times);
}
