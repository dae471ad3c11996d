/*
 * Splits a connection string into items in one pass and builds the lookups and edits on that
 * split. connectionItems finds a key, asks itemValueEnd where its value stops, and keeps the
 * decoded value beside the raw text. The editing functions join raw texts again, so the quotes and
 * braces of untouched items survive. Key comparisons go through foldedKey on both sides. Nothing
 * parsed is kept between calls, so each lookup splits the string anew.
 */
#include "host/connitems.h"

namespace host {

namespace {

bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

// Needs at least the opening quote, since raw[0] is read unchecked. A doubled quote gives one
// character: 'it''s' becomes it's. Without a closing quote the rest of the text is the value.
QString unquoted(const QString& raw) {
    const QChar q = raw[0];
    QString v;
    for (qsizetype i = 1; i < raw.size(); ++i) {
        if (raw[i] == q) {
            if (i + 1 < raw.size() && raw[i + 1] == q) {
                v += q;
                ++i;
                continue;
            }
            break;
        }
        v += raw[i];
    }
    return v;
}

}  // namespace

bool itemNamed(const ConnectionItem& it, const QStringList& keys) {
    const QString k = foldedKey(it.key);
    for (const QString& want : keys)
        if (k == foldedKey(want)) return true;
    return false;
}

qsizetype itemValueEnd(const QString& text, qsizetype i, bool inFreeText) {
    const qsizetype n = text.size();
    if (i < n && text[i] == QLatin1Char('{')) {
        // Braces have no escape: the first '}' ends the value, so {a;b} can hold a ';' but not a
        // '}'.
        const qsizetype close = text.indexOf(QLatin1Char('}'), i + 1);
        return close < 0 ? n : close + 1;
    }
    if (i < n && isQuote(text[i])) {
        const QChar q = text[i++];
        while (i < n) {
            if (text[i] == q) {
                if (i + 1 < n && text[i + 1] == q) {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        return n;
    }
    while (i < n && text[i] != QLatin1Char(';') && !(inFreeText && text[i] == QLatin1Char('}'))) ++i;
    return i;
}

// For "A={x;y} ;B=2" the first item gets the value x;y and the raw text "A={x;y} ", and the second
// starts after the ';'. A key without '=' keeps an empty value.
QList<ConnectionItem> connectionItems(const QString& cs) {
    QList<ConnectionItem> items;
    const qsizetype n = cs.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype start = i;
        while (i < n && cs[i] != QLatin1Char('=') && cs[i] != QLatin1Char(';')) ++i;
        ConnectionItem it;
        it.key = cs.mid(start, i - start).trimmed();
        if (i < n && cs[i] == QLatin1Char('=')) {
            ++i;
            while (i < n && cs[i].isSpace()) ++i;
            const qsizetype vs = i;
            i = itemValueEnd(cs, vs);
            if (vs < n && cs[vs] == QLatin1Char('{')) {
                // The last character is dropped only when it is the closing brace, so an unclosed
                // "{abc" gives abc. Text between the brace and the ';' stays in raw only.
                it.value = cs.mid(vs + 1, (i > vs + 1 && cs[i - 1] == QLatin1Char('}') ? i - 1 : i) - vs - 1);
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
            } else if (vs < n && isQuote(cs[vs])) {
                it.value = unquoted(cs.mid(vs, i - vs));
                while (i < n && cs[i] != QLatin1Char(';')) ++i;
            } else {
                it.value = cs.mid(vs, i - vs).trimmed();
            }
        }
        it.raw = cs.mid(start, i - start);
        // "=x" is kept although its key is empty, while ";;" yields no items.
        if (!it.key.isEmpty() || !it.raw.trimmed().isEmpty()) items.push_back(it);
        if (i < n) ++i;  // the ';'
    }
    return items;
}

QString foldedKey(const QString& key) {
    QString k = key.trimmed().toLower();
    k.remove(QLatin1Char(' '));
    return k;
}

bool isPasswordKey(const QString& key) {
    const QString k = foldedKey(key);
    return k == QLatin1String("pwd") || k == QLatin1String("password");
}

const QStringList& passwordKeys() {
    static const QStringList keys{QStringLiteral("PWD"), QStringLiteral("Password")};
    return keys;
}

QString itemValue(const QString& connectionString, const QStringList& keys) {
    // The '=' test passes over a bare key, so "PWD;PWD=x" gives x.
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (itemNamed(it, keys) && it.raw.contains(QLatin1Char('='))) return it.value;
    return QString();
}

QString withItem(const QString& connectionString, const QStringList& keys, const QString& value) {
    QStringList items;
    bool set = false;
    for (const ConnectionItem& it : connectionItems(connectionString)) {
        // Only the first match is replaced, the one itemValue looks at first; later items of the
        // same name stay as they are.
        if (!set && itemNamed(it, keys)) {
            items << it.key + QLatin1Char('=') + value;
            set = true;
        } else if (!it.raw.trimmed().isEmpty()) {
            items << it.raw;
        }
    }
    if (!set) items << keys.first() + QLatin1Char('=') + value;
    return items.join(QLatin1Char(';'));
}

QString withoutItems(const QString& connectionString, const QStringList& keys) {
    QStringList kept;
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (!itemNamed(it, keys) && !it.raw.trimmed().isEmpty()) kept << it.raw;
    return kept.join(QLatin1Char(';'));
}

QString redactConnectionString(const QString& connectionString) {
    QStringList kept;
    // The whole item goes, not just its value: "Password=x;Server=a" becomes "Server=a".
    for (const ConnectionItem& it : connectionItems(connectionString))
        if (!isPasswordKey(it.key)) kept << it.raw.trimmed();
    return kept.join(QLatin1Char(';'));
}

QStringList passwordValues(const QList<ConnectionItem>& items) {
    QStringList out;
    for (const ConnectionItem& it : items)
        if (isPasswordKey(it.key) && !it.value.isEmpty()) out << it.value;
    return out;
}

}  // namespace host
