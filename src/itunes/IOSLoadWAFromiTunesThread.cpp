#include "itunes/IOSLoadWAFromiTunesThread.h"

#include <QDebug>
#include <QFileInfo>
#include <QVector>

#include <stdexcept>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/DiskFull.h"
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

// How often the progress line may change: a line per file would queue hundreds of thousands
// of events into the window.
const qint64 kProgressMs = 50;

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

QString IOSLoadWAFromiTunesThread::incompleteMarkName() {
    return QStringLiteral(".tlx-copy-incomplete");
}

void IOSLoadWAFromiTunesThread::showProgress(const QString& name) {
    if (m_shown.isValid() && m_shown.elapsed() < kProgressMs) {
        m_unshown = name;
        return;
    }
    m_shown.start();
    m_unshown.clear();
    m_progress->invokeUpdateProgress(QString(), -1, tr("IDS_CACHING_BACKUP_FILE_%1").arg(name));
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
    m_backupPath = m_manifest->folder.absolutePath();
    m_ios10Layout = MBDBParser::isIos10Mbdb(m_manifest->folder);
    m_storedFolders.clear();
    m_shown.invalidate();
    m_unshown.clear();

    const QString app = QLatin1String(waplaces::kBundleId);
    const QString documents = app + QLatin1Char('/') + QLatin1String(waplaces::kDocuments);
    const QString library = app + QLatin1Char('/') + QLatin1String(waplaces::kLibrary);
    try {
        // Files are written under their own names, without a flush: until the copy has ended,
        // a mark says the tree may hold a cut file. A mark left by a copy that never ended (the
        // program was killed) has the tree made afresh; a failed or cancelled copy removes it.
        const QByteArray mark = QFile::encodeName(m_cacheRoot.absoluteFilePath(incompleteMarkName()));
        struct stat markStat;
        if (::lstat(mark.constData(), &markStat) == 0) {
            g_delDirCascade(m_cacheRoot.absoluteFilePath(app));
            ::unlink(mark.constData());
        }
        {
            UniqueFd made(
                ::open(mark.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!made.ok() || !made.close())
                g_throwText(tr("can not create %1.").arg(QString::fromLocal8Bit(mark)));
        }
        const QString oldDocuments = m_cacheRoot.absoluteFilePath(documents);
        if (QFileInfo::exists(oldDocuments)) g_delDirCascade(oldDocuments);

        // The app container always becomes "net.whatsapp.WhatsApp", whatever the letter case of
        // its node: the group's files join it there, also on file systems that tell case apart.
        m_progress->invokeUpdateProgress(QString(), -1, tr("IDS_CACHING_BACKUP_FILE_%1").arg(appNode->name));
        if (cancelled()) throw -1;
        ::mkdir(QFile::encodeName(m_cacheRoot.absoluteFilePath(app)).constData(), 0700);
        if (targetPath(app).isEmpty()) g_throwText(tr("can not create %1.").arg(app));
        for (const BackupManifest::_FileNode* child : appNode->children) {
            // The older layout keeps the media in the app container's "Library/Media".
            if (m_mediaLeftOut && child->item.isFolder() &&
                sameName(child->item.relativePath.toString(), waplaces::kLibrary)) {
                const QString rel = app + QLatin1Char('/') + pathutil::encodeFileName(child->name);
                ::mkdir(QFile::encodeName(m_cacheRoot.absoluteFilePath(rel)).constData(), 0700);
                if (targetPath(rel).isEmpty()) continue;
                for (const BackupManifest::_FileNode* grandchild : child->children)
                    if (!grandchild->item.isFolder() || !sameName(grandchild->name, waplaces::kMedia))
                        copyThrow(grandchild, rel, true);
                continue;
            }
            copyThrow(child, app, true);
        }

        if (groupNode) {
            for (const BackupManifest::_FileNode* child : groupNode->children) {
                const QString path = child->item.relativePath.toString();
                if (!child->item.isFolder()) {
                    copyThrow(child, documents, true);
                } else if (m_mediaLeftOut &&
                           (sameName(path, waplaces::kMedia) || sameName(path, waplaces::kMessage))) {
                    continue;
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
        // The line ends on the last node copied.
        if (!m_unshown.isEmpty()) {
            m_shown.invalidate();
            const QString last = m_unshown;
            showProgress(last);
        }
        if (::unlink(mark.constData()) != 0)
            g_throwText(tr("can not write %1. %2").arg(QString::fromLocal8Bit(mark), g_ioErrorText(errno)));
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
        showProgress(current->name);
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
            // A folder of the group container may land where the app container made no parent.
            if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno == ENOENT)
                g_mkpathPrivate(path);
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
    Q_UNUSED(folder);
    const QByteArray path = QFile::encodeName(m_cacheRoot.absoluteFilePath(rel));
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    if (name.size() > m_nameMax || path.size() >= PATH_MAX) {
        qWarning("IOSLoadWAFromiTunesThread, skipped %s: the name is too long for the file system",
                 qUtf8Printable(rel));
        return false;
    }
    return true;
}

bool IOSLoadWAFromiTunesThread::isRealStoredFolder(const QString& name) {
    auto it = m_storedFolders.constFind(name);
    if (it == m_storedFolders.constEnd())
        it = m_storedFolders.insert(name, isRealFolder(m_backupPath + QLatin1Char('/') + name));
    return it.value();
}

int IOSLoadWAFromiTunesThread::openStoredFile(const QString& fileId, const QString& rel) {
    if (!MBDBParser::isFileId(fileId)) return -1;
    QString stored = m_backupPath + QLatin1Char('/');
    if (m_ios10Layout) {
        const QString sub = fileId.left(2);
        // A link planted for the folder would lead out of the backup: nothing below it is read.
        if (!isRealStoredFolder(sub)) {
            struct stat st;
            if (::lstat(QFile::encodeName(stored + sub).constData(), &st) == 0)
                qWarning("IOSLoadWAFromiTunesThread, skipped %s: its stored file is no regular file",
                         qUtf8Printable(rel));
            return -1;
        }
        stored += sub + QLatin1Char('/');
    }
    stored += fileId;
    // No link is followed, and nothing but a regular file is read (a FIFO would block the
    // open, hence no wait for one).
    const QByteArray path = QFile::encodeName(stored);
    UniqueFd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ENOTDIR) return -1;
        if (errno != ELOOP)
            g_throwText(tr("can not open %1. %2").arg(stored, QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd.release();
    }
    qWarning("IOSLoadWAFromiTunesThread, skipped %s: its stored file is no regular file",
             qUtf8Printable(rel));
    return -2;
}

void IOSLoadWAFromiTunesThread::copyFileNodeThrow(const BackupManifest::_FileNode* node,
                                                  const QString& destRel, const QString& rel, bool overwrite,
                                                  bool checkedFolder) {
    UniqueFd stored(openStoredFile(node->item.backupFileName(), rel));
    if (stored.get() == -2) return;
    // An encrypted backup keeps no stored file for an empty one.
    if (stored.get() < 0 && (!m_manifest->info.IsEncrypted || node->item.Size != 0)) return;

    QString target;
    if (checkedFolder) {
        target = m_cacheRoot.absoluteFilePath(rel);
    } else {
        g_mkpathPrivate(m_cacheRoot.absoluteFilePath(destRel));
        if (targetPath(destRel).isEmpty()) return;
        target = targetPath(rel);
        if (target.isEmpty()) return;
    }
    const QByteArray targetName = QFile::encodeName(target);
    if (!overwrite) {
        struct stat st;
        if (::lstat(targetName.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1) return;
    }

    // Written straight under its name: the mark of the copy under way stands until the run ends.
    // Whatever stands there (a file of an earlier copy, a link) is removed first, never written
    // through.
    UniqueFd out(g_createAnew(AT_FDCWD, QString(), target, O_RDWR, 0600));
    if (out.get() < 0) g_throwText(tr("can not create %1. %2").arg(target, g_ioErrorText(errno)));
    try {
        if (stored.get() >= 0) {
            QFile in;
            QFile written;
            if (!in.open(stored.get(), QIODevice::ReadOnly | QIODevice::Unbuffered,
                         QFileDevice::DontCloseHandle) ||
                !written.open(out.get(), QIODevice::ReadWrite | QIODevice::Unbuffered,
                              QFileDevice::DontCloseHandle))
                g_throwText(tr("can not create %1. %2").arg(target, written.errorString()));
            m_manifest->writeItemIntoThrow(node->item, in, written, target);
        }
        struct timespec times[2];
        times[0].tv_sec = time_t(qint32(node->item.LastModified));
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ::futimens(out.get(), times);
        if (!out.close()) g_throwText(tr("write %1 failed. %2").arg(target, g_ioErrorText(errno)));
    } catch (...) {
        out.close();
        ::unlink(targetName.constData());
        throw;
    }
}
