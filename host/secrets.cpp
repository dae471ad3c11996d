#include "host/secrets.h"

#include "host/connitems.h"

namespace host {

namespace {
bool isWordChar(QChar c) { return c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_'); }
}  // namespace

QString hidePasswordItems(QString text) {
    // Any item whose key is a password key, wherever the text quotes it; its
    // value as the connection-string parser reads one, up to a '}' when plain.
    qsizetype i = 0;
    while (i < text.size()) {
        if (i > 0 && isWordChar(text[i - 1])) {
            ++i;
            continue;
        }
        qsizetype afterKey = -1;
        for (const QString& k : passwordKeys())
            if (QStringView(text).mid(i).startsWith(k, Qt::CaseInsensitive)) {
                afterKey = i + k.size();
                break;
            }
        if (afterKey < 0) {
            ++i;
            continue;
        }
        qsizetype j = afterKey;
        while (j < text.size() && text[j].isSpace()) ++j;
        if (j >= text.size() || text[j] != QLatin1Char('=')) {
            ++i;
            continue;
        }
        ++j;
        while (j < text.size() && text[j].isSpace()) ++j;
        const qsizetype end = itemValueEnd(text, j, true);
        text.replace(j, end - j, QStringLiteral("***"));
        i = j + 3;
    }
    return text;
}

}  // namespace host
