/*
 * Turns a login property string into a Session and back, and reads the one published for this
 * process. The string holds the connection string in braces, followed by key=value items separated
 * by ';'. makePropsString refuses the characters that parsePropsString would cut at, so the two
 * must change together. publishedSession fetches the string from the process's attributes and
 * hands it to the parser.
 */
#include "ledger/session.h"

#include "host/failure.h"
#include "host/process.h"
#include "ledger/attrs.h"

namespace ledger {

namespace {

const QString kSource = QStringLiteral("ledger.Session");
constexpr int32_t kBadProps = -2147220991;   // the property string is unusable
constexpr int32_t kNoSession = -2147220990;  // nothing published for this process

[[noreturn]] void bad(const QString& what) {
    host::raise(kBadProps, kSource, QStringLiteral("Invalid login property string: %1").arg(what));
}

void checkValue(const QString& key, const QString& value) {
    // Values are written without quoting: a name "a;b" would be read back as "a". An '=' may stay,
    // as the parser splits an item at its first one.
    if (value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('{')) || value.contains(QLatin1Char('}')))
        bad(QStringLiteral("the value of %1 may not contain ';', '{' or '}'").arg(key));
}

}  // namespace

Session parsePropsString(const QString& props) {
    // The tool's own cut: the text before the first '}', from after the first
    // '{' in it (all of it when it has none).
    const qsizetype close = props.indexOf(QLatin1Char('}'));
    // Without a '{' open is -1, and the cut below then starts at 0. For
    // "ConnectString={A=1;B=2};UserID=5" open is 14 and close 22, which gives the 7 characters
    // "A=1;B=2".
    const qsizetype open = close < 0 ? -1 : props.left(close).indexOf(QLatin1Char('{'));
    if (close < 0 || (open < 0 && props.left(close).trimmed().isEmpty()))
        bad(QStringLiteral("no connection string between '{' and '}'"));
    Session s;
    s.connectionString = props.mid(open + 1, close - open - 1).trimmed();
    // Catches "{}" and "{ }", which pass the check above.
    if (s.connectionString.isEmpty()) bad(QStringLiteral("the connection string is empty"));

    const QString rest = props.mid(close + 1);
    // Only the text after the '}' is split, so the connection string keeps its own ';'. Items
    // without '=' and unknown keys are skipped; of a repeated key the last wins.
    for (const QString& item : rest.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq < 0) continue;
        const QString key = item.left(eq).trimmed().toLower();
        const QString value = item.mid(eq + 1);
        if (key == QLatin1String("username"))
            s.userName = value;
        else if (key == QLatin1String("userid")) {
            bool ok = false;
            // An empty or overflowing number fails here too; without a UserID item the Session's
            // initial value stays.
            const int v = value.trimmed().toInt(&ok);
            if (!ok) bad(QStringLiteral("UserID is not a number"));
            s.userId = v;
        } else if (key == QLatin1String("acctid"))
            s.acctId = value;
        else if (key == QLatin1String("acctname"))
            s.acctName = value;
        else if (key == QLatin1String("subid"))
            s.subId = value;
        else if (key == QLatin1String("setuptype"))
            s.setupType = value;
        else if (key == QLatin1String("acctclosed"))
            s.acctClosed = value.trimmed() == QLatin1String("1") ||
                           value.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        else if (key == QLatin1String("language"))
            s.language = value;
    }
    return s;
}

QString makePropsString(const Session& s) {
    // A ';' is allowed here, unlike in the other values, because the braces enclose it.
    if (s.connectionString.contains(QLatin1Char('}'))) bad(QStringLiteral("a connection string may not contain '}'"));
    checkValue(QStringLiteral("UserName"), s.userName);
    checkValue(QStringLiteral("AcctID"), s.acctId);
    checkValue(QStringLiteral("AcctName"), s.acctName);
    checkValue(QStringLiteral("SubID"), s.subId);
    checkValue(QStringLiteral("Setuptype"), s.setupType);
    checkValue(QStringLiteral("Language"), s.language);
    // This form of arg() fills all places in one pass, so a value that itself contains "%3" is
    // left as it is.
    QString out =
        QStringLiteral(
            "ConnectString={%1};UserName=%2;UserID=%3;AcctID=%4;AcctName=%5;SubID=%6;Setuptype=%7;AcctClosed=%8")
            .arg(s.connectionString, s.userName, QString::number(s.userId), s.acctId, s.acctName, s.subId, s.setupType,
                 s.acctClosed ? QStringLiteral("1") : QStringLiteral("0"));
    if (!s.language.isEmpty()) out += QStringLiteral(";Language=") + s.language;
    return out;
}

Session publishedSession() {
    const host::Variant v = attrs::get(host::process::id(), QStringLiteral("PropsString"));
    // A value that is not text counts as no login; a text that is published but malformed raises
    // kBadProps from the parser instead.
    const QString props = v.isText() ? v.toText() : QString();
    if (props.isEmpty())
        host::raise(kNoSession, kSource,
                    QStringLiteral("No login is published for this process: log in to the company first."));
    return parsePropsString(props);
}

}  // namespace ledger
