#pragma once
// Clearing the operation log t_log: the statement the log-clearing dialog and
// gltool-cli send, and the send itself through the accounting system's
// bill-information component. No widgets here.

#include <QDate>
#include <QString>
#include <optional>

namespace logclear {

// The fixed texts of the log clearing (shown as they stand in every language).
inline const QString kTitle = QStringLiteral(u"岚曜提示");
inline const QString kConfirmText = QStringLiteral(u"清除日志前，请先在上机日志模块中引出备份！确定清除吗？");
inline const QString kSuccessText = QStringLiteral(u"成功清除日志！");

// The component and its one member that runs the statement.
inline const QString kComponent = QStringLiteral("wqnarBill.NewBillInfo");
inline const QString kMethod = QStringLiteral("exesql");

// The dates the pickers accept.
inline const QDate kFirstDate{1601, 1, 1};
inline const QDate kLastDate{9999, 12, 31};

// What the user chose: the whole log, or the days from `from` to `to`.
struct Choice {
    bool allPeriods = false;
    QDate from;
    QDate to;
};

// A date as the statement writes it, without quotes: 'YYYY-MM-DDT00:00:00',
// which SQL Server, PostgreSQL and the SQLite company read as the same instant
// under every language and date-format setting.
QString dateLiteral(const QDate& date);

// Why the choice cannot be sent, or nothing when it can. The whole log can
// always be cleared; a range needs valid dates within the pickers' range, a
// start date not after its end date (a reversed range is a typing mistake, not
// an empty range), and an end date that has a following day (so not 31
// December 9999).
std::optional<QString> refusal(const Choice& choice);

// The statement for a choice:
//   whole log: Truncate Table t_log
//   range:     Delete from t_log Where FDate>='<from>' and FDate<='<day after to>'
// so a range removes the entries from the start date's midnight up to and
// including midnight at the start of the day after the end date. A refused
// choice raises failure 5 with the refusal as its description.
QString buildStatement(const Choice& choice);

// The send after the user has confirmed, as one transaction of the company of
// `propsString`: holds the log against other writers, counts its rows,
// creates wqnarBill.NewBillInfo and calls exesql(propsString, statement) with
// both by reference (the component's open is lent the transaction's
// connection, so its statement runs inside it; a text the component writes
// into propsString reaches the caller), releases the component, counts the
// rows again and writes the log's own row of the clearing (the days, the rows
// removed, the user, the machine), then commits. Returns the rows removed. A
// failure anywhere rolls everything back, so nothing is removed and no row is
// written; failures of the component pass on unchanged.
qint64 send(const Choice& choice, QString& propsString);

// The same with the program's property string, Application::g_strPropsString().
qint64 send(const Choice& choice);

}  // namespace logclear
