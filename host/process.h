#pragma once
// Process services: single instance, process id, computer name, program folder,
// the command-line text.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace host::process {

int32_t id();
// The computer's name, or "NoName" when the system cannot tell.
QString computerName();
// The folder of the running program.
QString programFolder();
// The arguments after the program's name joined by single spaces.
QString commandLineText(const QStringList& arguments);

// For a process that holds a password (a property string, a login): no core
// file is written when it crashes or is sent SIGQUIT (the core size limit is
// 0 and the process is not dumpable, which also keeps other processes of the
// user from reading its memory through ptrace or /proc). Called first thing in
// main().
void forbidCoreDumps();

// Overwrites the bytes of `text` before releasing it, when this is the only
// copy (a shared copy is only released: another holder still uses it).
void wipe(QString& text);
void wipe(QByteArray& bytes);

// Held for the life of the process: the first process to take `name` holds it;
// a later one sees another instance running. A dead holder keeps nothing.
class SingleInstance {
public:
    explicit SingleInstance(const QString& name);
    ~SingleInstance();
    bool anotherIsRunning() const;
    // The lock file's path (empty when there is no folder to keep it in);
    // the running instance may keep other files of its own beside it.
    QString path() const { return path_; }

private:
    QString path_;
    int fd_ = -1;
    bool other_ = false;
};

}  // namespace host::process
