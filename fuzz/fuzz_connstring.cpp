// host::parseConnectionString and host::redactConnectionString on any text.
// Expected: a host::Error for a string that opens nothing. Checked: the
// redacted form has no password item left (also of the ODBC string built for
// SQL Server providers), redaction is stable, and a failure's text never holds
// the password value.

#include "fuzz/fuzzinput.h"
#include "host/database.h"
#include "host/failure.h"

#include <QRegularExpression>

namespace {

// The value of the first password item as a simple reading sees it.
QString passwordValue(const QString& cs) {
    static const QRegularExpression re(QStringLiteral("(?:^|;)\\s*(?:pwd|password)\\s*=\\s*([^;{}\"']{6,})"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QString value = re.match(cs).captured(1).trimmed();
    return value.size() >= 6 ? value : QString();  // shorter texts turn up in any message
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QString cs = fuzzinput::text(data, size);
    // Only a password that appears once: the same text elsewhere is no leak.
    // It is then changed to a marker that no message or key holds, so that a
    // password that happens to be a word ("Driver") is not taken for a leak.
    QString secret = passwordValue(cs);
    if (!secret.isEmpty() && cs.count(secret) == 1) {
        static const QString marker = QStringLiteral("Qz7Marker9Kx");
        cs.replace(secret, marker);
        secret = marker;
    } else {
        secret.clear();
    }

    // Redaction is checked on a plain reading of items only: a braced or
    // quoted value may hold ';' and '=' of its own, and an unclosed one runs to
    // the end, taking any "PWD=" after it as part of its value (so does the
    // ODBC driver manager).
    const bool plain =
        !cs.contains(QLatin1Char('{')) && !cs.contains(QLatin1Char('"')) && !cs.contains(QLatin1Char('\''));

    try {
        const host::ConnectionSpec spec = host::parseConnectionString(cs);
        if (spec.backend == host::Backend::SQLite && spec.sqlitePath.isEmpty())
            fuzzinput::fault("an SQLite spec without a path", cs);
        // The ODBC string built for SQL Server, redacted, shows no password.
        if (plain && spec.backend == host::Backend::SqlServer && !secret.isEmpty() &&
            host::redactConnectionString(spec.odbcString).contains(secret))
            fuzzinput::fault("the built ODBC string keeps the password after redaction", cs);
    } catch (const host::Error& e) {
        if (e.number() == 0) fuzzinput::fault("a failure without a number", cs);
        if (!secret.isEmpty() && e.description().contains(secret))
            fuzzinput::fault("the failure text shows the password", cs);
    }

    const QString redacted = host::redactConnectionString(cs);
    static const QRegularExpression item(QStringLiteral("(?:^|;)\\s*(?:pwd|password)\\s*="),
                                         QRegularExpression::CaseInsensitiveOption);
    if (plain && redacted.contains(item)) fuzzinput::fault("a password item survives redaction", cs);
    if (plain && !secret.isEmpty() && redacted.contains(secret))
        fuzzinput::fault("the redacted string shows the password", cs);
    // Redacting twice changes nothing more.
    if (host::redactConnectionString(redacted) != redacted) fuzzinput::fault("redaction is not stable", cs);
    return 0;
}
