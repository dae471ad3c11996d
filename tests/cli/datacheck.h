#pragma once
// What the tests of gltool-cli's results as data compare: every table of a
// company, the JSON documents, and the CSV archives read back.

#include "host/database.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace datacheck {

// Every row of every table, each row as one text (its values tagged with their
// kind, so 1 and '1' differ), the rows of a table sorted.
inline QMap<QString, QStringList> everyTable(host::Connection& c) {
    QStringList tables;
    QSqlQuery q(c.database());
    const bool lite = c.backend() == host::Backend::SQLite;
    if (!q.exec(lite ? QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")
                     : QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                      "'public' AND table_type = 'BASE TABLE'")))
        qFatal("cannot list the tables: %s", qPrintable(q.lastError().text()));
    while (q.next()) tables << q.value(0).toString();
    QMap<QString, QStringList> all;
    for (const QString& t : tables) {
        QSqlQuery rows(c.database());
        if (!rows.exec(QStringLiteral("SELECT * FROM %1").arg(t))) qFatal("cannot read %s", qPrintable(t));
        QStringList& out = all[t];
        while (rows.next()) {
            QStringList values;
            for (int i = 0; i < rows.record().count(); ++i) {
                const QVariant v = rows.value(i);
                values << (v.isNull() ? QStringLiteral("NULL")
                                      : QString::fromLatin1(v.typeName()) + u':' + v.toString());
            }
            out << values.join(QChar(0x1f));
        }
        std::sort(out.begin(), out.end());
    }
    return all;
}

// The document of a run's standard output: exactly one JSON object and a line end.
inline QJsonObject document(const QByteArray& out, QString* error) {
    if (!out.endsWith('\n')) {
        *error = QStringLiteral("no final line end");
        return {};
    }
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(out, &e);
    if (e.error != QJsonParseError::NoError || !d.isObject()) {
        *error = e.errorString();
        return {};
    }
    error->clear();
    return d.object();
}

// RFC 4180 records: fields split at commas, records at CR LF, quoted fields
// with doubled quotes. `ok` false when the text is not of that form.
inline QList<QStringList> csvRecords(const QString& text, bool* ok) {
    QList<QStringList> records;
    QStringList record;
    QString field;
    *ok = true;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] == u'"' && field.isEmpty()) {
            ++i;
            for (;;) {
                if (i >= n) {
                    *ok = false;
                    return records;
                }
                if (text[i] == u'"') {
                    if (i + 1 < n && text[i + 1] == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            if (i < n && text[i] != u',' && text[i] != u'\r') {
                *ok = false;
                return records;
            }
            continue;
        }
        if (text[i] == u',') {
            record << field;
            field.clear();
            ++i;
        } else if (text[i] == u'\r') {
            if (i + 1 >= n || text[i + 1] != u'\n') {
                *ok = false;
                return records;
            }
            record << field;
            field.clear();
            records << record;
            record.clear();
            i += 2;
        } else if (text[i] == u'\n') {
            *ok = false;  // a bare line feed outside quotes
            return records;
        } else {
            field += text[i++];
        }
    }
    if (!field.isEmpty() || !record.isEmpty()) *ok = false;  // the last record ends in CR LF too
    return records;
}

}  // namespace datacheck
