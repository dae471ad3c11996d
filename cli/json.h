#pragma once
// gltool-cli's results as data (--format json): one JSON document per run on
// standard output, built with Qt's JSON classes so every text is escaped
// correctly. Numbers are JSON numbers.

#include "host/recordset.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace cli::json {

// One row of a de-posting result (the fields UnPostByFilter returns).
struct ResultRow {
    int32_t id = 0;
    int32_t code = 0;  // FErrCode: 0 de-posted, otherwise kept
    QString groupId;   // FGroupID as text, the key of the group names
    int32_t number = 0;
    int32_t year = 0;
    int32_t period = 0;
};

// Every row of a result, in its order; the set is left at its first row again
// so its reader (the report) finds it as it was handed over.
std::vector<ResultRow> readResultRows(host::RecordSet& rows);

// {"year", "period", "adjust", "dryRun", "dePosted": [...], "kept": [...],
//  "counts": {"dePosted", "kept"}}; each voucher {"id", "group", "number",
// "year", "period"}, a kept one with "reason" ("written-off").
QJsonObject unpostDocument(int32_t year, int32_t period, bool adjust, bool dryRun, const std::vector<ResultRow>& rows,
                           const std::function<QString(const QString& groupId)>& groupName);

// The document as written: compact, UTF-8, one final line end.
QByteArray text(const QJsonObject& document);

// A text as the JSON writer writes it (quoted and escaped), for a document
// written piece by piece byte for byte as the writer would make it.
QByteArray quoted(const QString& text);

// The names of voucher groups as quoted(), each quoted once.
class QuotedNames {
public:
    explicit QuotedNames(std::function<QString(int32_t group)> name) : name_(std::move(name)) {}
    const QByteArray& operator()(int32_t group) {
        auto it = quoted_.find(group);
        if (it == quoted_.end()) it = quoted_.emplace(group, quoted(name_(group))).first;
        return it->second;
    }

private:
    std::function<QString(int32_t)> name_;
    std::map<int32_t, QByteArray> quoted_;
};

}  // namespace cli::json
