#include "host/recordset.h"

#include "host/failure.h"

#include <QHash>
#include <limits>

namespace host {

namespace {
constexpr int32_t NoCurrentRecord = 3021;
constexpr int32_t ItemNotFound = 3265;
constexpr int32_t ObjectClosed = 3704;

[[noreturn]] void noCurrentRecord() {
    raise(NoCurrentRecord, QStringLiteral("Recordset"),
          QStringLiteral("Either BOF or EOF is True, or the current record has been deleted. "
                         "Requested operation requires a current record."));
}

[[noreturn]] void itemNotFound() {
    raise(ItemNotFound, QStringLiteral("Recordset"),
          QStringLiteral("Item cannot be found in the collection corresponding to the requested name or ordinal."));
}

[[noreturn]] void closed() {
    raise(ObjectClosed, QStringLiteral("Recordset"),
          QStringLiteral("Operation is not allowed when the object is closed."));
}

// A field given to Fields/Collect: a text names it, anything else is its position.
Variant fieldByKey(const RecordSet& rs, const Args& a) {
    checkArgCount(a, 1, 1);
    const Variant& key = a[0].value();
    if (key.isText()) return rs.value(*key.as<QString>());
    if (key.isNull() || key.isEmpty() || key.isObject()) raise(fail::TypeMismatch, QString(), QString());
    return rs.value(key.toInt32());
}
}  // namespace

RecordSet::RecordSet() {
    addProperty(QStringLiteral("EOF"), [this](Args& a) {
        checkArgCount(a, 0, 0);
        return Variant(eof());
    });
    addProperty(QStringLiteral("RecordCount"), [this](Args& a) {
        checkArgCount(a, 0, 0);
        return Variant(recordCount());
    });
    addMethod(QStringLiteral("MoveFirst"), [this](Args& a) {
        checkArgCount(a, 0, 0);
        moveFirst();
        return Variant();
    });
    addMethod(QStringLiteral("MoveNext"), [this](Args& a) {
        checkArgCount(a, 0, 0);
        moveNext();
        return Variant();
    });
    addProperty(QStringLiteral("Fields"), [this](Args& a) { return fieldByKey(*this, a); });
    addProperty(QStringLiteral("Collect"), [this](Args& a) { return fieldByKey(*this, a); });
    addMethod(QStringLiteral("Close"), [this](Args& a) {
        checkArgCount(a, 0, 0);
        close();
        return Variant();
    });
}

Variant RecordSet::value(const QString& name) const {
    const int i = fieldIndex(name);
    if (i < 0) itemNotFound();
    return value(i);
}

// Column-major storage: each column keeps its own vector, Int32 columns as
// plain integers with a null mask that exists only once a null arrives.
struct MemoryRecordSet::Impl {
    struct Column {
        QString name;
        ColumnType type = ColumnType::Variant;
        std::vector<int32_t> ints;
        std::vector<bool> nulls;  // Int32 columns; empty while no row is null
        std::vector<Variant> values;
    };
    std::vector<Column> columns;
    QHash<QString, int> byName;  // lower-case name to position; the first of equal names wins
    std::size_t rows = 0;
    std::size_t pos = 0;
    bool isClosed = false;

    void checkOpen() const {
        if (isClosed) closed();
    }
    const Column& column(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= columns.size()) itemNotFound();
        return columns[static_cast<std::size_t>(index)];
    }
    void checkCurrent() const {
        checkOpen();
        if (pos >= rows) noCurrentRecord();
    }
};

MemoryRecordSet::MemoryRecordSet() : d_(std::make_unique<Impl>()) {}
MemoryRecordSet::~MemoryRecordSet() = default;

int MemoryRecordSet::addColumn(const QString& name, ColumnType type) {
    d_->checkOpen();
    if (d_->rows != 0)
        raise(fail::InvalidCall, QStringLiteral("Recordset"), QStringLiteral("Columns are added before the first row"));
    Impl::Column c;
    c.name = name;
    c.type = type;
    const int index = static_cast<int>(d_->columns.size());
    d_->columns.push_back(std::move(c));
    const QString key = name.toLower();
    if (!d_->byName.contains(key)) d_->byName.insert(key, index);
    return index;
}

void MemoryRecordSet::setColumnType(int index, ColumnType type) {
    d_->checkOpen();
    d_->column(index);  // 3265 for a position outside the set
    Impl::Column& c = d_->columns[static_cast<std::size_t>(index)];
    if (c.type == type) return;
    if (type == ColumnType::Variant) {
        c.values.reserve(c.ints.capacity());
        for (std::size_t r = 0; r < c.ints.size(); ++r) {
            if (!c.nulls.empty() && c.nulls[r])
                c.values.emplace_back(Null{});
            else
                c.values.emplace_back(c.ints[r]);
        }
        std::vector<int32_t>().swap(c.ints);
        std::vector<bool>().swap(c.nulls);
    } else {
        std::vector<int32_t> ints;
        std::vector<bool> nulls;
        ints.reserve(c.values.size());
        for (std::size_t r = 0; r < c.values.size(); ++r) {
            const Variant& v = c.values[r];
            if (v.isNull()) {
                if (nulls.empty()) nulls.resize(c.values.size(), false);
                nulls[r] = true;
                ints.push_back(0);
            } else {
                ints.push_back(v.toInt32());
            }
        }
        c.ints = std::move(ints);
        c.nulls = std::move(nulls);
        std::vector<Variant>().swap(c.values);
    }
    c.type = type;
}

MemoryRecordSet::ColumnType MemoryRecordSet::columnType(int index) const {
    d_->checkOpen();
    return d_->column(index).type;
}

void MemoryRecordSet::reserve(std::size_t rows) {
    for (Impl::Column& c : d_->columns) {
        if (c.type == ColumnType::Int32)
            c.ints.reserve(rows);
        else
            c.values.reserve(rows);
    }
}

void MemoryRecordSet::appendRow(const std::vector<Variant>& values) {
    d_->checkOpen();
    if (values.size() != d_->columns.size())
        raise(fail::InvalidCall, QStringLiteral("Recordset"),
              QStringLiteral("A row of %1 values for %2 columns").arg(values.size()).arg(d_->columns.size()));
    // Convert first, so a value that does not fit leaves the set as it was.
    std::vector<int32_t> converted(values.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (d_->columns[i].type == ColumnType::Int32 && !values[i].isNull()) converted[i] = values[i].toInt32();
    }
    const std::size_t row = d_->rows;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Impl::Column& c = d_->columns[i];
        if (c.type == ColumnType::Variant) {
            c.values.push_back(values[i]);
            continue;
        }
        c.ints.push_back(converted[i]);
        if (values[i].isNull()) {
            if (c.nulls.empty()) c.nulls.resize(row + 1, false);
            c.nulls.back() = true;
        } else if (!c.nulls.empty()) {
            c.nulls.push_back(false);
        }
    }
    ++d_->rows;
}

void MemoryRecordSet::appendIntRow(std::initializer_list<int32_t> values) {
    d_->checkOpen();
    std::vector<Impl::Column>& cols = d_->columns;
    if (values.size() != cols.size())
        raise(fail::InvalidCall, QStringLiteral("Recordset"),
              QStringLiteral("A row of %1 values for %2 columns").arg(values.size()).arg(cols.size()));
    for (const Impl::Column& c : cols) {
        if (c.type != ColumnType::Int32)
            raise(fail::InvalidCall, QStringLiteral("Recordset"),
                  QStringLiteral("appendIntRow on a set with a column that is not Int32: %1").arg(c.name));
    }
    auto v = values.begin();
    for (Impl::Column& c : cols) {
        c.ints.push_back(*v++);
        if (!c.nulls.empty()) c.nulls.push_back(false);
    }
    ++d_->rows;
}

std::size_t MemoryRecordSet::rowCount() const { return d_->rows; }

bool MemoryRecordSet::eof() const {
    d_->checkOpen();
    return d_->pos >= d_->rows;
}

int32_t MemoryRecordSet::recordCount() const {
    d_->checkOpen();
    if (d_->rows > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d_->rows);
}

void MemoryRecordSet::moveFirst() {
    d_->checkOpen();
    d_->pos = 0;  // on an empty set this leaves eof true
}

void MemoryRecordSet::moveNext() {
    d_->checkCurrent();
    ++d_->pos;
}

int MemoryRecordSet::fieldCount() const {
    d_->checkOpen();
    return static_cast<int>(d_->columns.size());
}

QString MemoryRecordSet::fieldName(int index) const {
    d_->checkOpen();
    return d_->column(index).name;
}

int MemoryRecordSet::fieldIndex(const QString& name) const {
    d_->checkOpen();
    return d_->byName.value(name.toLower(), -1);
}

Variant MemoryRecordSet::value(int index) const {
    d_->checkOpen();
    const Impl::Column& c = d_->column(index);
    d_->checkCurrent();
    const std::size_t r = d_->pos;
    if (c.type == ColumnType::Variant) return c.values[r];
    if (!c.nulls.empty() && c.nulls[r]) return Variant::null();
    return Variant(c.ints[r]);
}

int32_t MemoryRecordSet::intValue(int index) const {
    d_->checkOpen();
    const Impl::Column& c = d_->column(index);
    d_->checkCurrent();
    const std::size_t r = d_->pos;
    if (c.type == ColumnType::Variant) {
        const Variant& v = c.values[r];
        return v.isNull() ? 0 : v.toInt32();
    }
    return c.ints[r];  // a null row holds 0
}

void MemoryRecordSet::close() {
    if (d_->isClosed) return;
    d_->columns.clear();
    d_->columns.shrink_to_fit();
    d_->byName.clear();
    d_->rows = 0;
    d_->pos = 0;
    d_->isClosed = true;
}

}  // namespace host
