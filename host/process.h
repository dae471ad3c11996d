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

// Held for the life of the process: the first process to take `name` holds it;
// a later one sees another instance running. A dead holder keeps nothing.
class SingleInstance {
public:
    explicit SingleInstance(const QString& name);
    ~SingleInstance();
    bool anotherIsRunning() const;

private:
    int fd_ = -1;
    bool other_ = false;
};

}  // namespace host::process
