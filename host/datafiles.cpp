/*
 * Looks up a data file by name in the program's folder, then in a shared one; the first match
 * wins.
 */
#include "host/datafiles.h"

#include "host/process.h"

#include <QDir>
#include <QFileInfo>

namespace host::process {

QStringList dataFolders() {
    const QString program = programFolder();
    // With the program in /opt/bin, cleanPath makes the second /opt/share/gltool.
    return {QDir::cleanPath(program), QDir::cleanPath(program + QStringLiteral("/../share/gltool"))};
}

QString dataFile(const QString& name) {
    const QStringList folders = dataFolders();
    for (const QString& folder : folders) {
        const QString path = QDir(folder).filePath(name);
        if (QFileInfo::exists(path)) return path;
    }
    // Found nowhere, so the path returned names no existing file.
    return QDir(folders.first()).filePath(name);
}

}  // namespace host::process
