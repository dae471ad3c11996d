#include "host/secrets.h"

#include <QRegularExpression>

namespace host {

QString hidePasswordItems(QString text) {
    // A value may be braced, double- or single-quoted (doubled quotes inside),
    // or plain up to the next item.
    static const QRegularExpression password(
        QStringLiteral("\\b(pwd|password)(\\s*=\\s*)(\\{[^}]*\\}?|\"(?:[^\"]|\"\")*\"?|'(?:[^']|'')*'?|[^;}]*)"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(password, QStringLiteral("\\1\\2***"));
    return text;
}

}  // namespace host
