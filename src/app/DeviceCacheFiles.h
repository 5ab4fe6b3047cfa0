#pragma once
// Copies of a device's message cache: the working cache into its saved copy.
#include <QDir>
#include <QString>

// Copies the tree of source into target (created with its parents when missing): files and
// folders, hidden entries left out, links judged by what they point to. A file whose target
// exists is replaced when overwrite is set; without it, only a missing or empty target file is
// written. True when everything was copied; false at the first failure, with error set to
// "mkpath %1 failed.", "remove old file %1 failed." or "copy to %1 failed.". Files copied
// before a failure stay. A folder already being copied further up (a link leading back) is
// not entered again.
bool copyDirCascade(const QDir& source, const QDir& target, bool overwrite, QString& error);
