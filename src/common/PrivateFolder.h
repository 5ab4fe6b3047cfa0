#pragma once
// Folders and files that only this user may read: the staged device backups hold whole
// (unencrypted) phone backups.
#include <QString>

// Creates the folder path with its missing parents, each new folder with mode 0700 (an
// existing one is left as it is); true when path is a folder afterwards.
bool g_mkpathPrivate(const QString& path);

// Makes the folder path and everything below it private: folders 0700, files 0600. Links
// are neither followed nor changed, and entries of other users are left alone.
void g_makeTreePrivate(const QString& path);

// Makes one existing file or folder private (0600 or 0700); a link is left alone.
void g_makePrivate(const QString& path);
