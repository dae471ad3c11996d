/*
 * Holds the process-wide property and connection strings, cuts the one out of the other, and
 * adopts a session given on the command line. The strings are function-local statics, created
 * empty at first use and shared by reference with every caller.
 */
#include "login/Application.h"

#include "host/failure.h"
#include "host/object.h"
#include "login/MMTS.h"

namespace Application {

QString& g_strPropsString() {
    static QString s;
    return s;
}

QString& g_strConnString() {
    static QString s;
    return s;
}

QString CutConnectionString(const QString& props) {
    // Positions count from 1; 0 means absent.
    const qsizetype p = props.indexOf(QLatin1Char('}')) + 1;
    if (p == 0)
        host::raise(host::fail::InvalidCall, QStringLiteral("gltool"),
                    host::standardDescription(host::fail::InvalidCall) +
                        QStringLiteral(" (the property string holds no \"}\")"));
    const QString kept = props.left(p - 1);
    // With no '{', q is 0 and the whole text is kept. For "a{b}c", kept is "a{b", q is 2 and the
    // result is "b".
    const qsizetype q = kept.indexOf(QLatin1Char('{')) + 1;
    return kept.right(kept.size() - q);
}

void AttachCommandLineSession(const QString& propsString) {
    const QString loginClass = QStringLiteral("LYLogin.clsLogin");
    const host::ObjectRef login = host::createObject(loginClass);
    try {
        host::call(login, QStringLiteral("AttachSession"), {host::Arg::byVal(propsString)});
    } catch (const host::Error& e) {
        if (e.number() != host::fail::NoSuchMember) throw;
        host::raise(host::fail::NoSuchMember, QStringLiteral("gltool"),
                    QStringLiteral("The login component %1 cannot take a property string from the command line "
                                   "(it has no member AttachSession)")
                        .arg(loginClass));
    }
    // Set only once AttachSession has succeeded, and before publishing, which reads the properties
    // from this reference.
    MMTS::g_objLogin() = login;
    MMTS::PublishSessionProperties();
}

}  // namespace Application
