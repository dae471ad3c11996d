/*
 * Turns the rows of a de-posting result into the JSON that --format json prints. A dry run and a
 * real run take the same path: the record set is first copied into plain ResultRow values, which
 * are then sorted into de-posted and kept vouchers, with the caller's lookup supplying the group
 * names. The callers add their own keys, such as the selection and the run number, before the
 * document is written. No state is kept between calls.
 */
#include "cli/json.h"

#include "unpost/UnpostReport.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace cli::json {

std::vector<ResultRow> readResultRows(host::RecordSet& rows) {
    std::vector<ResultRow> out;
    if (rows.recordCount() == 0) return out;
    const int id = rows.fieldIndex(QStringLiteral("FVoucherID"));
    const int code = rows.fieldIndex(QStringLiteral("FErrCode"));
    const int group = rows.fieldIndex(QStringLiteral("FGroupID"));
    const int number = rows.fieldIndex(QStringLiteral("FNumber"));
    const int year = rows.fieldIndex(QStringLiteral("FYear"));
    const int period = rows.fieldIndex(QStringLiteral("FPeriod"));
    // Reserves only for a positive count, since a negative one would become a huge size_t; the
    // loop itself relies on eof(), not on the count.
    if (rows.recordCount() > 0) out.reserve(std::size_t(rows.recordCount()));
    // A missing field raises the record set's own "item not found".
    const auto read = [&rows](int index, const char* name) {
        return index >= 0 ? rows.value(index) : rows.value(QString::fromLatin1(name));
    };
    for (rows.moveFirst(); !rows.eof(); rows.moveNext())
        out.push_back({read(id, "FVoucherID").toInt32(), read(code, "FErrCode").toInt32(),
                       read(group, "FGroupID").toText(), read(number, "FNumber").toInt32(),
                       read(year, "FYear").toInt32(), read(period, "FPeriod").toInt32()});
    rows.moveFirst();
    return out;
}

QJsonObject unpostDocument(int32_t year, int32_t period, bool adjust, bool dryRun, const std::vector<ResultRow>& rows,
                           const std::function<QString(const QString& groupId)>& groupName) {
    QJsonArray dePosted, kept;
    for (const ResultRow& r : rows) {
        QJsonObject v{{QStringLiteral("id"), r.id},
                      {QStringLiteral("group"), groupName(r.groupId)},
                      {QStringLiteral("number"), r.number},
                      {QStringLiteral("year"), r.year},
                      {QStringLiteral("period"), r.period}};
        // Rows keep their order within each list. Three rows with codes 0, 0 and a kept code give
        // two entries in dePosted, one in kept, and counts of 2 and 1.
        if (r.code == unpost::ErrCodeDeposted) {
            dePosted.append(v);
            continue;
        }
        // The ledger keeps a voucher for one reason; another code is named as it stands.
        v.insert(QStringLiteral("reason"), r.code == unpost::ErrCodeWrittenOff ? QStringLiteral("written-off")
                                                                               : QStringLiteral("code %1").arg(r.code));
        kept.append(v);
    }
    const QJsonObject counts{{QStringLiteral("dePosted"), dePosted.size()}, {QStringLiteral("kept"), kept.size()}};
    // QJsonObject sorts its keys, so the order written here doesn't affect the output.
    return QJsonObject{{QStringLiteral("year"), year},         {QStringLiteral("period"), period},
                       {QStringLiteral("adjust"), adjust},     {QStringLiteral("dryRun"), dryRun},
                       {QStringLiteral("dePosted"), dePosted}, {QStringLiteral("kept"), kept},
                       {QStringLiteral("counts"), counts}};
}

QByteArray text(const QJsonObject& document) { return QJsonDocument(document).toJson(QJsonDocument::Compact) + '\n'; }

QByteArray quoted(const QString& text) {
    // QJsonDocument takes only an array or object at its top, so the text is wrapped in an array
    // and the brackets are cut off: ["a"] is 5 bytes, and the middle 3 are "a" with its quotes.
    const QByteArray a = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
}

}  // namespace cli::json
