/*
 * Turns the chosen session source into one property string and makes it the session of the
 * process. sessionPropsString asks sessionSource which input applies, then takes the file's or the
 * variable's text, or has companyPropsString build a string from the company database.
 * startSession puts the result into the Application globals and attaches the login session.
 * Nothing is kept between calls, so each call reads its source again.
 */
#include "cli/session.h"

#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "host/process.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "login/Application.h"
#include "login/MMTS.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace cli {

namespace {

const QString kSource = QStringLiteral("gltool-cli");

QString readPropsFile(const QString& file) {
    const QFileInfo info(file);
    if (!info.exists())
        host::raise(FileNotFound, kSource, QStringLiteral("property-string file not found: %1").arg(file));
    QFile f(file);
    // A directory passes the exists() test above, so isFile() turns it away here with the same
    // failure number but another text.
    if (!info.isFile() || !f.open(QIODevice::ReadOnly))
        host::raise(FileNotFound, kSource, QStringLiteral("cannot read the property-string file %1").arg(file));
    QByteArray bytes = f.readAll();
    QString text = QString::fromUtf8(bytes);
    host::process::wipe(bytes);  // the string may hold a password: one copy is enough
    // An editor's line break at the end is no part of the string.
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
    // Tested after the line breaks are cut: a file holding only "\r\n" counts as empty, one
    // holding a space does not.
    if (text.isEmpty())
        host::raise(host::fail::InvalidCall, kSource, QStringLiteral("the property-string file %1 is empty").arg(file));
    return text;
}

// A value of the property string may hold no ';', '{' or '}'.
QString plainValue(const QString& s) {
    // The characters are dropped, not escaped: "A;B{1}" becomes "AB1".
    QString out = s;
    out.remove(QRegularExpression(QStringLiteral("[;{}]")));
    return out;
}

}  // namespace

std::optional<SessionSource> sessionSource(const SessionOptions& session) {
    // The test is for null, not empty: an empty path still selects this source and then fails as
    // not found, instead of falling through to the next one.
    if (!session.companyPath.isNull()) return SessionSource::Company;
    if (!session.propsFile.isNull()) return SessionSource::PropsFile;
    // A variable set to nothing counts as not set.
    if (!qEnvironmentVariable("GLTOOL_PROPS").isEmpty()) return SessionSource::Environment;
    return std::nullopt;
}

QString sessionPropsString(const SessionOptions& session) {
    // With no source at all this takes the Environment case and returns an empty string without
    // raising, so a caller that wants a usage error asks sessionSource first.
    switch (sessionSource(session).value_or(SessionSource::Environment)) {
    case SessionSource::Company: return companyPropsString(session.companyPath);
    case SessionSource::PropsFile: return readPropsFile(session.propsFile);
    case SessionSource::Environment: return qEnvironmentVariable("GLTOOL_PROPS");
    }
    return QString();
}

QString companyPropsString(const QString& path) {
    const QFileInfo info(path);
    // Checked before anything opens it: opening must never create a company.
    if (!info.exists()) host::raise(FileNotFound, kSource, QStringLiteral("company file not found: %1").arg(path));
    if (!info.isFile()) host::raise(FileNotFound, kSource, QStringLiteral("%1 is no company file").arg(path));
    // Made absolute so that the connection string does not depend on the working directory.
    const QString file = info.absoluteFilePath();
    // The connection string is cut at the first '}' and split at ';'.
    if (file.contains(QLatin1Char('}')) || file.contains(QLatin1Char('{')) || file.contains(QLatin1Char(';')))
        host::raise(BadFileName, kSource,
                    QStringLiteral("a company file's path may not contain '{', '}' or ';': %1").arg(path));

    ledger::Session s;
    s.connectionString = ledger::sqliteConnectionString(file);
    try {
        auto connection = host::openShared(s.connectionString);
        auto rows = connection->execute(
            QStringLiteral("SELECT FUserID, FName FROM t_User WHERE FAdministrator=1 ORDER BY FUserID"));
        const QString me = qEnvironmentVariable("USER");
        bool found = false;
        for (; !rows->eof(); rows->moveNext()) {
            const int32_t id = rows->value(QStringLiteral("FUserID")).toInt32();
            const QString name = rows->value(QStringLiteral("FName")).toText();
            // The first row is the fallback and a later row replaces it only when its name equals
            // $USER, case included. With rows 3 Ann and 7 Bob and USER=Bob, Ann is taken first,
            // then Bob. The loop runs to the end, so of several matching rows the one with the
            // highest FUserID stays.
            if (!found || (!me.isEmpty() && name == me)) {
                s.userId = id;
                s.userName = name;
                found = true;
            }
        }
        rows->close();
        if (!found)
            host::raise(NoAdministrator, kSource, QStringLiteral("the company %1 has no administrator").arg(path));
    } catch (const host::Error& e) {
        // A file the database cannot use: the failure names it.
        host::Failure f = e.failure();
        // The NoAdministrator failure raised above also lands here. It already names the company,
        // as does a description holding the path, so both go on unchanged.
        if (f.number == NoAdministrator || f.description.contains(file)) throw;
        if (f.description.isEmpty()) f.description = host::standardDescription(f.number);
        f.description += QStringLiteral(": %1").arg(file);
        host::raise(f);
    }
    // Cleaned only now, because the comparison with $USER needs the name as stored. The path is
    // refused rather than cleaned, since dropping characters would name another file.
    s.userName = plainValue(s.userName);
    // Only the last suffix goes: "acme.2024.db" gives "acme.2024".
    s.acctId = plainValue(info.completeBaseName());
    s.acctName = s.acctId;
    s.subId = QStringLiteral("GL");
    s.setupType = QStringLiteral("Standard");
    return ledger::makePropsString(s);
}

void startSession(const QString& props) {
    // The cut raises when `props` has no '}'. As it comes first, g_strPropsString then still holds
    // its former value.
    Application::g_strConnString() = Application::CutConnectionString(props);
    Application::g_strPropsString() = props;
    Application::AttachCommandLineSession(props);
}

}  // namespace cli
