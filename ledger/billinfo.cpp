#include "ledger/billinfo.h"

#include "host/connectionpool.h"
#include "host/failure.h"
#include "ledger/schema.h"
#include "ledger/session.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

namespace ledger {

namespace {
const QString kSource = QStringLiteral("wqnarBill.NewBillInfo");
}

QString adaptStatement(host::Backend backend, const QString& sql) {
    if (backend != host::Backend::SQLite) return sql;
    // One table name: plain, "quoted", [bracketed] or `quoted`, optionally
    // qualified by a schema; an optional closing semicolon.
    static const QRegularExpression truncate(
        QStringLiteral("^\\s*truncate\\s+table\\s+((?:(?:[A-Za-z_][A-Za-z0-9_$]*|\"[^\"]+\"|\\[[^\\]]+\\]|`[^`]+`)\\.)?"
                       "(?:[A-Za-z_][A-Za-z0-9_$]*|\"[^\"]+\"|\\[[^\\]]+\\]|`[^`]+`))\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = truncate.match(sql);
    if (!m.hasMatch()) return sql;
    return QStringLiteral("DELETE FROM ") + m.captured(1);
}

void exesql(const QString& props, const QString& sql) {
    const Session s = parsePropsString(props);
    const host::ConnectionRef c = host::openShared(s.connectionString);
    QSqlQuery q(c->database());
    if (!q.exec(adaptStatement(c->backend(), sql))) host::raiseSqlError(q.lastError(), kSource);
}

NewBillInfo::NewBillInfo() {
    addMethod(QStringLiteral("exesql"), [](host::Args& a) {
        host::checkArgCount(a, 2, 2);
        exesql(a[0].value().toText(), a[1].value().toText());
        return host::Variant();
    });
}

}  // namespace ledger
