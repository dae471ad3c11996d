#include "unpost/UnpostReport.h"

#include "host/failure.h"
#include "language/mdlLanguage.h"

#include <QHash>

#include <algorithm>
#include <optional>
#include <vector>

namespace unpost {

namespace {

constexpr QStringView CrLf = u"\r\n";

void appendInt(QString& out, int32_t value) {
    char16_t buf[12];
    int n = 12;
    uint32_t u = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        buf[--n] = static_cast<char16_t>(u'0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (value < 0) buf[--n] = u'-';
    out.append(reinterpret_cast<const QChar*>(buf + n), 12 - n);
}

// A translated text, looked up the first time it is needed in one report.
class Text {
public:
    explicit Text(const char16_t* chs) : chs_(chs) {}
    const QString& get() {
        if (!translated_) translated_ = mdlLanguage::TranslateText(QString::fromUtf16(chs_));
        return *translated_;
    }

private:
    const char16_t* chs_;
    std::optional<QString> translated_;
};

// One field of the result, found by name once. Int32 columns of an in-memory
// set are read without a Variant.
class Field {
public:
    Field(host::RecordSet& rows, host::MemoryRecordSet* memory, const QString& name) : rows_(rows) {
        index_ = rows.fieldIndex(name);
        if (index_ < 0) rows.value(name);  // raises the record set's own "item not found"
        if (memory && memory->columnType(index_) == host::MemoryRecordSet::ColumnType::Int32) memory_ = memory;
    }

    bool isInt() const { return memory_ != nullptr; }
    int32_t intValue() const { return memory_ ? memory_->intValue(index_) : rows_.value(index_).toInt32(); }
    host::Variant value() const { return rows_.value(index_); }

    // The plain text form: a number as decimal digits.
    template <class Out>
    void appendText(Out& out) const {
        if (memory_) {
            out.addInt(memory_->intValue(index_));
            return;
        }
        const host::Variant v = rows_.value(index_);
        if (const int32_t* i = v.as<int32_t>())
            out.addInt(*i);
        else if (const QString* s = v.as<QString>())
            out.add(*s);
        else
            out.add(v.toText());
    }

private:
    host::RecordSet& rows_;
    host::MemoryRecordSet* memory_ = nullptr;
    int index_ = -1;
};

// Group names by id. The lookup is asked once per id; a report has few groups.
class GroupNames {
public:
    GroupNames(const GroupNameLookup& lookup, const Field& field) : lookup_(lookup), field_(field) {}

    const QString& current() {
        if (field_.isInt()) return byId(field_.intValue());
        const host::Variant v = field_.value();
        if (const int32_t* i = v.as<int32_t>()) return byId(*i);
        const QString id = v.toText();
        auto it = byText_.constFind(id);
        if (it == byText_.constEnd()) it = byText_.insert(id, lookup_(id));
        return *it;
    }

private:
    // Rows come ordered by group, so the name of the row before is the usual answer.
    const QString& byId(int32_t id) {
        if (last_ && lastId_ == id) return *last_;
        auto it = byInt_.find(id);
        if (it == byInt_.end()) it = byInt_.insert(id, lookup_(QString::number(id)));
        lastId_ = id;
        last_ = &*it;  // QHash keeps its values in place until it grows again
        return *last_;
    }

    const GroupNameLookup& lookup_;
    const Field& field_;
    QHash<int32_t, QString> byInt_;
    QHash<QString, QString> byText_;
    int32_t lastId_ = 0;
    const QString* last_ = nullptr;
};

}  // namespace

QString formatCount(int32_t count, const QLocale& locale) {
    if (count == 0) return QString();
    const int64_t magnitude = count < 0 ? -static_cast<int64_t>(count) : count;
    const QString digits = QString::number(magnitude);
    const QString separator = locale.groupSeparator();
    QString out;
    out.reserve(digits.size() + (digits.size() / 3) * separator.size() + 1);
    if (count < 0) out += QLatin1Char('-');
    const qsizetype n = digits.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (i != 0 && (n - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

namespace {

// The report into one text, room reserved after the first line for every row.
class WholeText {
public:
    explicit WholeText(qsizetype rows) : rows_(rows) {}
    QString text;
    void add(QStringView s) { text += s; }
    void add(QChar c) { text += c; }
    void addInt(int32_t v) { appendInt(text, v); }
    void rowEnd(qsizetype lineLength) {
        if (reserved_) return;
        reserved_ = true;
        if (rows_ > 1) text.reserve((lineLength + 8) * rows_ + 256);
    }
    qsizetype size() const { return text.size(); }

private:
    qsizetype rows_;
    bool reserved_ = false;
};

// The report in pieces of some thousand characters, each handed on at the end
// of a line (so no piece ends inside a character). The characters are copied
// straight into the piece; it grows only for a line longer than its room.
class Pieces {
public:
    explicit Pieces(const host::TextWriter& write) : write_(write), buffer_(Size + 512) {}
    void add(QStringView s) {
        char16_t* at = room(s.size());
        std::copy_n(s.utf16(), s.size(), at);
        used_ += s.size();
    }
    void add(QChar c) {
        *room(1) = c.unicode();
        ++used_;
    }
    void addInt(int32_t v) {
        char16_t* at = room(11);  // a sign and ten digits
        char16_t digits[11];
        int n = 11;
        uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        do {
            digits[--n] = static_cast<char16_t>(u'0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) digits[--n] = u'-';
        std::copy(digits + n, digits + 11, at);
        used_ += 11 - n;
    }
    void rowEnd(qsizetype) {
        if (used_ >= Size) flush();
    }
    qsizetype size() const { return written_ + used_; }
    void flush() {
        if (used_ == 0) return;
        written_ += used_;
        write_(QStringView(buffer_.data(), used_));
        used_ = 0;
    }

private:
    // Room for `n` more characters; where they go.
    char16_t* room(qsizetype n) {
        if (used_ + n > qsizetype(buffer_.size())) buffer_.resize(std::max(buffer_.size() * 2, std::size_t(used_ + n)));
        return buffer_.data() + used_;
    }

    static constexpr qsizetype Size = 32768;
    const host::TextWriter& write_;
    std::vector<char16_t> buffer_;
    qsizetype used_ = 0;
    qsizetype written_ = 0;
};

// The report of a set positioned on its first row (not at its end).
template <class Out>
void writeReport(host::RecordSet& rows, const GroupNameLookup& groupName, Out& report) {
    host::MemoryRecordSet* memory = dynamic_cast<host::MemoryRecordSet*>(&rows);
    const Field voucherId(rows, memory, QStringLiteral("FVoucherID"));
    const Field errCode(rows, memory, QStringLiteral("FErrCode"));
    const Field groupId(rows, memory, QStringLiteral("FGroupID"));
    const Field year(rows, memory, QStringLiteral("FYear"));
    const Field period(rows, memory, QStringLiteral("FPeriod"));
    const Field number(rows, memory, QStringLiteral("FNumber"));
    GroupNames names(groupName, groupId);

    Text deposted(u"成功反过账");
    Text writtenOff(u"已进行核销处理");
    Text vouchersInAll(u"的凭证共");
    Text sheets(u"张");
    Text cannotDepost(u"不能反过账");

    int32_t previousId = 0;
    int32_t groupCode = -1;
    QString status;
    int32_t count = 0;

    int32_t code = errCode.intValue();
    for (;;) {
        const int32_t id = voucherId.intValue();
        if (id != previousId) {
            previousId = id;
            ++count;
        }
        if (code != groupCode) {
            groupCode = code;
            if (code == ErrCodeDeposted)
                status = deposted.get();
            else if (code == ErrCodeWrittenOff)
                status = writtenOff.get();
            else
                status.clear();
        }

        // The row line: year.period group - number status
        const qsizetype lineStart = report.size();
        year.appendText(report);
        report.add(QLatin1Char('.'));
        period.appendText(report);
        report.add(QLatin1Char(' '));
        report.add(names.current());
        report.add(QStringView(u" - "));
        number.appendText(report);
        report.add(QLatin1Char(' '));
        report.add(status);
        report.add(CrLf);
        report.rowEnd(report.size() - lineStart);

        rows.moveNext();
        const bool atEnd = rows.eof();
        if (!atEnd) code = errCode.intValue();
        if (atEnd || code != groupCode) {
            report.add(QStringView(u"----------------------------------------"));
            report.add(CrLf);
            report.add(status);
            report.add(vouchersInAll.get());
            report.add(QLatin1Char(' '));
            report.add(formatCount(count));
            report.add(QLatin1Char(' '));
            report.add(sheets.get());
            if (groupCode != ErrCodeDeposted) {
                report.add(QLatin1Char(','));
                report.add(cannotDepost.get());
            }
            report.add(CrLf);
            report.add(CrLf);
            report.add(CrLf);
            count = 0;
        }
        if (atEnd) break;
    }
}

}  // namespace

QString BuildUnpostReport(host::RecordSet& rows, const GroupNameLookup& groupName) {
    if (rows.recordCount() != 0) rows.moveFirst();
    if (rows.eof()) return QString();
    WholeText report(qsizetype(rows.recordCount()));
    writeReport(rows, groupName, report);
    return std::move(report.text);
}

bool ReportWritesWithoutFailure(host::RecordSet& rows) {
    auto* memory = dynamic_cast<host::MemoryRecordSet*>(&rows);
    if (!memory) return false;
    if (memory->recordCount() != 0) memory->moveFirst();
    if (memory->eof()) return false;
    for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"}) {
        const int i = memory->fieldIndex(QString::fromLatin1(name));
        if (i < 0 || memory->columnType(i) != host::MemoryRecordSet::ColumnType::Int32) return false;
    }
    return true;
}

void WriteUnpostReport(host::RecordSet& rows, const GroupNameLookup& groupName, const host::TextWriter& write) {
    if (rows.recordCount() != 0) rows.moveFirst();
    if (rows.eof()) return;
    Pieces report(write);
    writeReport(rows, groupName, report);
    report.flush();
}

}  // namespace unpost
