#pragma once
// Record sets: the rows a query returns, and the form in which components
// hand rows back. Late-bound members: EOF, RecordCount, MoveFirst, MoveNext,
// Fields(index or name) / Collect(index or name) giving the value, Close.
// After Close every member but Close raises 3704.

#include "host/object.h"

#include <QStringList>
#include <memory>
#include <vector>

namespace host {

class RecordSet : public Dispatch {
public:
    RecordSet();
    virtual bool eof() const = 0;
    // 0 for an empty set; -1 when the count cannot be told.
    virtual int32_t recordCount() const = 0;
    virtual void moveFirst() = 0;
    virtual void moveNext() = 0;  // past the last row eof() becomes true; at eof raises 3021
    virtual int fieldCount() const = 0;
    virtual QString fieldName(int index) const = 0;
    // The position of a field (names match without regard to letter case); -1 when absent.
    virtual int fieldIndex(const QString& name) const = 0;
    // The current row's value: a number, a text or null. Raises 3021 at eof,
    // 3265 for a field that does not exist.
    virtual Variant value(int index) const = 0;
    Variant value(const QString& name) const;
    virtual void close() = 0;
    QString className() const override { return QStringLiteral("Recordset"); }
};

// Rows kept in memory, built by whoever fills it. Columns declared as Int32
// are stored unboxed, so a large result of numbers stays small.
class MemoryRecordSet : public RecordSet {
public:
    enum class ColumnType { Int32, Variant };

    MemoryRecordSet();
    ~MemoryRecordSet() override;

    int addColumn(const QString& name, ColumnType type = ColumnType::Variant);
    // Changes how a column is kept, also after rows were added: to Variant
    // always works; to Int32 converts every value (13/6 when one does not fit).
    void setColumnType(int index, ColumnType type);
    ColumnType columnType(int index) const;
    void reserve(std::size_t rows);
    // Appends one row; values in column order. An Int32 column takes any value
    // that converts to a 32-bit integer, or null.
    void appendRow(const std::vector<Variant>& values);
    // Fast path for rows of Int32 columns only.
    void appendIntRow(std::initializer_list<int32_t> values);
    std::size_t rowCount() const;

    bool eof() const override;
    int32_t recordCount() const override;
    void moveFirst() override;
    void moveNext() override;
    int fieldCount() const override;
    QString fieldName(int index) const override;
    int fieldIndex(const QString& name) const override;
    Variant value(int index) const override;
    using RecordSet::value;
    void close() override;

    // Direct read of an Int32 column at the current row (no Variant); null reads as 0.
    int32_t intValue(int index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace host
