/*
 * Gives scripts a forward-moving record set and keeps its rows in memory. The base class registers
 * the late-bound members, which end in virtual methods; MemoryRecordSet implements those over a
 * list of columns and one cursor shared by all of them. Columns are declared first, rows are then
 * appended, and a reader steps with moveNext until eof. Integer columns hold either runs of equal
 * values or one integer per row, and readers need not know which. Closing drops the data for good,
 * and later reads raise an error.
 */
#include "host/recordset.h"

#include "host/failure.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace host {

namespace {
constexpr int32_t NoCurrentRecord = fail::NoCurrentRecord;
constexpr int32_t ItemNotFound = fail::ItemNotFound;
constexpr int32_t ObjectClosed = fail::ObjectClosed;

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
    // The kind of the key decides, not its content: the text "2" is looked up as a name, the
    // number 2 as the third field. Keys that are neither are refused before toInt32 sees them.
    if (key.isText()) return rs.value(*key.as<QString>());
    if (key.isNull() || key.isEmpty() || key.isObject()) raise(fail::TypeMismatch, QString(), QString());
    return rs.value(key.toInt32());
}
}  // namespace

// The lambdas reach the set through its virtual methods, so this one registration serves every
// derived class. Members without a result return an empty Variant.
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

// Finds the position first, then reads through the virtual overload, so a derived class implements
// reading by position only.
Variant RecordSet::value(const QString& name) const {
    const int i = fieldIndex(name);
    if (i < 0) itemNotFound();
    return value(i);
}

// Column-major storage: each column keeps its own values. An Int32 column
// keeps plain integers with a null mask that exists only once a null arrives;
// while its values come in few runs of equal values (a year, a period, a code
// of sorted rows) it keeps only the runs, and it turns into one integer per
// row as soon as that is smaller.
struct MemoryRecordSet::Impl {
    // A run starts where the one before it ends, so only the end is kept: the rows 7, 7, 9 are
    // stored as {2, 7} and {3, 9}.
    struct Run {
        std::size_t end;  // the row after the run's last
        int32_t value;
    };
    struct Column {
        QString name;
        ColumnType type = ColumnType::Variant;
        bool dense = false;           // Int32: ints holds every row, else runs
        std::vector<Run> runs;        // Int32, not dense
        // Reading through a const set moves this marker, so two threads must not read the same
        // column at once without a lock.
        mutable std::size_t run = 0;  // the run of the row read last
        std::vector<int32_t> ints;    // Int32, dense
        // Once it exists it has one entry per row. A null row also has a 0 in the runs or in ints,
        // which keeps the positions aligned.
        std::vector<bool> nulls;      // Int32 columns; empty while no row is null
        std::vector<Variant> values;  // Variant columns

        // `row` must be the number of rows the column already holds, since it becomes the end of
        // the run. The null mask is the caller's job.
        void push(int32_t v, std::size_t row, std::size_t reserveHint) {
            if (dense) {
                ints.push_back(v);
                return;
            }
            if (!runs.empty() && runs.back().value == v) {
                runs.back().end = row + 1;
                return;
            }
            // A run costs four rows' integers: past that the runs are the larger form.
            if ((runs.size() + 1) * sizeof(Run) > (row + 1) * sizeof(int32_t) + 64) {
                // With a 16-byte Run and all values different, the sixth row switches: 6 * 16 = 96
                // exceeds 6 * 4 + 64 = 88, while the fifth compares 80 with 84. The allowance of
                // 64 bytes keeps very short columns as runs.
                makeDense(row, reserveHint);
                ints.push_back(v);
                return;
            }
            runs.push_back({row + 1, v});
        }
        // Unfolds the runs into one integer per row. The value being pushed is not among them yet,
        // hence the room for rows + 1 and the push_back left to the caller.
        void makeDense(std::size_t rows, std::size_t reserveHint) {
            std::vector<int32_t> out;
            out.reserve(std::max(reserveHint, rows + 1));
            std::size_t r = 0;
            for (const Run& x : runs)
                for (; r < x.end; ++r) out.push_back(x.value);
            ints = std::move(out);
            // Swapping with an empty vector gives the memory back, which clear() alone would not.
            std::vector<Run>().swap(runs);
            run = 0;
            dense = true;
        }
        // `r` must be a stored row, because the search below has no answer past the last run. The
        // marker survives appends, since those only lengthen the last run or add one behind it.
        int32_t at(std::size_t r) const {
            if (dense) return ints[r];
            // Rows are read in order: the run of the row before, or the next one.
            if (run < runs.size() && r < runs[run].end && (run == 0 || r >= runs[run - 1].end)) return runs[run].value;
            if (run + 1 < runs.size() && r >= runs[run].end && r < runs[run + 1].end) return runs[++run].value;
            // Reached after a jump, such as moveFirst following a full pass. It finds the first
            // run ending after r: with ends 2, 3 and 6, row 2 belongs to the run ending at 3.
            const auto it = std::upper_bound(runs.begin(), runs.end(), r,
                                             [](std::size_t row, const Run& x) { return row < x.end; });
            run = std::size_t(it - runs.begin());
            return it->value;
        }
        // Returns the integer storage to its initial state, runs form included, and frees its
        // memory.
        void clearInts() {
            std::vector<int32_t>().swap(ints);
            std::vector<Run>().swap(runs);
            std::vector<bool>().swap(nulls);
            run = 0;
            dense = false;
        }
    };
    std::vector<Column> columns;
    QHash<QString, int> byName;  // lower-case name to position; the first of equal names wins
    std::size_t rows = 0;
    // Stays within 0 and rows; equal to rows means eof. The first row appended to a new set is
    // therefore current without a moveFirst.
    std::size_t pos = 0;
    // Remembered because a column in runs reserves nothing until makeDense needs the figure.
    std::size_t reserveHint = 0;
    bool isClosed = false;

    void checkOpen() const {
        if (isClosed) closed();
    }
    const Column& column(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= columns.size()) itemNotFound();
        return columns[static_cast<std::size_t>(index)];
    }
    // The closed check comes first: close() sets rows to 0, so a closed set would otherwise report
    // a missing record.
    void checkCurrent() const {
        checkOpen();
        if (pos >= rows) noCurrentRecord();
    }
};

MemoryRecordSet::MemoryRecordSet() : d_(std::make_unique<Impl>()) {}
MemoryRecordSet::~MemoryRecordSet() = default;

int MemoryRecordSet::addColumn(const QString& name, ColumnType type) {
    d_->checkOpen();
    // Each column holds one value per row, and a column added later would have none for the rows
    // already there.
    if (d_->rows != 0)
        raise(fail::InvalidCall, QStringLiteral("Recordset"), QStringLiteral("Columns are added before the first row"));
    Impl::Column c;
    c.name = name;
    c.type = type;
    const int index = static_cast<int>(d_->columns.size());
    d_->columns.push_back(std::move(c));
    const QString key = name.toLower();
    // With columns "Id" and "ID" the name leads to the first; the second can be reached by
    // position only.
    if (!d_->byName.contains(key)) d_->byName.insert(key, index);
    return index;
}

void MemoryRecordSet::setColumnType(int index, ColumnType type) {
    d_->checkOpen();
    d_->column(index);  // 3265 for a position outside the set
    Impl::Column& c = d_->columns[static_cast<std::size_t>(index)];
    if (c.type == type) return;
    if (type == ColumnType::Variant) {
        c.values.reserve(std::max(d_->rows, d_->reserveHint));
        // Nulls are taken from the mask, as the number stored beneath them is a plain 0. The
        // integers may be cleared only after this loop has read them.
        for (std::size_t r = 0; r < d_->rows; ++r) {
            if (!c.nulls.empty() && c.nulls[r])
                c.values.emplace_back(Null{});
            else
                c.values.emplace_back(c.at(r));
        }
        c.clearInts();
    } else {
        // The integers are built in a separate column, so a toInt32 that raises halfway leaves the
        // original values and type in place.
        Impl::Column ints;
        for (std::size_t r = 0; r < c.values.size(); ++r) {
            const Variant& v = c.values[r];
            if (v.isNull()) {
                if (ints.nulls.empty()) ints.nulls.resize(c.values.size(), false);
                ints.nulls[r] = true;
                ints.push(0, r, d_->reserveHint);
            } else {
                ints.push(v.toInt32(), r, d_->reserveHint);
            }
        }
        // Only the storage moves over; the name stays with c. `dense` has to travel with it,
        // because it tells at() which of the two vectors to read.
        c.runs = std::move(ints.runs);
        c.ints = std::move(ints.ints);
        c.nulls = std::move(ints.nulls);
        c.dense = ints.dense;
        c.run = 0;
        std::vector<Variant>().swap(c.values);
    }
    c.type = type;
}

MemoryRecordSet::ColumnType MemoryRecordSet::columnType(int index) const {
    d_->checkOpen();
    return d_->column(index).type;
}

// `rows` is the expected total, not an addition to the rows present. Columns added later, and
// those still in runs, do not reserve here.
void MemoryRecordSet::reserve(std::size_t rows) {
    d_->reserveHint = rows;
    for (Impl::Column& c : d_->columns) {
        if (c.type == ColumnType::Variant)
            c.values.reserve(rows);
        else if (c.dense)
            c.ints.reserve(rows);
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
    // The index stays fixed for the whole row; d_->rows grows only after every column has its
    // value.
    const std::size_t row = d_->rows;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Impl::Column& c = d_->columns[i];
        if (c.type == ColumnType::Variant) {
            c.values.push_back(values[i]);
            continue;
        }
        c.push(converted[i], row, d_->reserveHint);
        if (values[i].isNull()) {
            // The first null creates the mask and marks the earlier rows as not null: a null in
            // the third row gives false, false, true.
            if (c.nulls.empty()) c.nulls.resize(row, false);
            c.nulls.push_back(true);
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
    // All types are checked before anything is pushed, so a refused row cannot leave columns of
    // unequal length.
    for (const Impl::Column& c : cols) {
        if (c.type != ColumnType::Int32)
            raise(fail::InvalidCall, QStringLiteral("Recordset"),
                  QStringLiteral("appendIntRow on a set with a column that is not Int32: %1").arg(c.name));
    }
    auto v = values.begin();
    const std::size_t row = d_->rows;
    for (Impl::Column& c : cols) {
        c.push(*v++, row, d_->reserveHint);
        // An int32_t cannot be null, but an existing mask must still grow by one to match the
        // rows.
        if (!c.nulls.empty()) c.nulls.push_back(false);
    }
    ++d_->rows;
}

// Unlike recordCount this does not check for a closed set; it then returns 0.
std::size_t MemoryRecordSet::rowCount() const { return d_->rows; }

bool MemoryRecordSet::eof() const {
    d_->checkOpen();
    return d_->pos >= d_->rows;
}

int32_t MemoryRecordSet::recordCount() const {
    d_->checkOpen();
    // The result is a signed 32-bit number, so a larger count is reported as 2147483647 instead of
    // wrapping.
    if (d_->rows > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d_->rows);
}

void MemoryRecordSet::moveFirst() {
    d_->checkOpen();
    d_->pos = 0;  // on an empty set this leaves eof true
}

void MemoryRecordSet::moveNext() {
    // Stepping off the last row is allowed, a step beyond that is not: with two rows pos goes 0,
    // 1, 2, and the third call raises.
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
    // The field is checked before the row, so an unknown field raises 3265 even at eof.
    const Impl::Column& c = d_->column(index);
    d_->checkCurrent();
    const std::size_t r = d_->pos;
    if (c.type == ColumnType::Variant) return c.values[r];
    // The mask is asked first, since at() would give 0 for a null row.
    if (!c.nulls.empty() && c.nulls[r]) return Variant::null();
    return Variant(c.at(r));
}

// Also accepts a Variant column, converting its value on each call. A null and a real 0 look alike
// here; value() tells them apart.
int32_t MemoryRecordSet::intValue(int index) const {
    d_->checkOpen();
    const Impl::Column& c = d_->column(index);
    d_->checkCurrent();
    const std::size_t r = d_->pos;
    if (c.type == ColumnType::Variant) {
        const Variant& v = c.values[r];
        return v.isNull() ? 0 : v.toInt32();
    }
    return c.at(r);  // a null row holds 0
}

void MemoryRecordSet::close() {
    // A second close does nothing. No method clears isClosed, so a closed set cannot be filled
    // again.
    if (d_->isClosed) return;
    d_->columns.clear();
    d_->columns.shrink_to_fit();
    d_->byName.clear();
    d_->rows = 0;
    d_->pos = 0;
    d_->isClosed = true;
}

}  // namespace host
