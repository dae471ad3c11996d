#pragma once
// The program's data files (the progress animation, the resource files): in
// the program's own folder, as the build tree has them, or in ../share/gltool
// beside it, as an installed tree has them (bin/ and share/gltool/).

#include <QString>
#include <QStringList>

namespace host::process {

// The folders searched, in order: the program's own folder, then
// <program folder>/../share/gltool (cleaned).
QStringList dataFolders();
// `name` (a file or a relative path) in the first data folder that has it;
// when none has it, the path in the program's own folder.
QString dataFile(const QString& name);

}  // namespace host::process
