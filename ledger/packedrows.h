#pragma once
// Rows of integers that PostgreSQL hands over packed into one text value
// (string_agg of the rows' numbers): a value per row and column would cost
// the ODBC driver far more than the statement itself.

#include <QString>

#include <cstdint>

namespace ledger {

// The most numbers forPackedRows() reads a row.
inline constexpr int kMaxPackedColumns = 8;

// Reads `text`: rows of `columns` integers (1 to kMaxPackedColumns), the
// numbers of a row separated by ',' and the rows by `rowEnd` (PostgreSQL's
// text of integers: digits with an optional minus sign, each within 32 bits).
// Calls `row` with each row's numbers and returns how many rows it read;
// anything else calls `misread`, which raises.
template <typename Row, typename Misread>
int64_t forPackedRows(const QString& text, int columns, QChar rowEnd, Row&& row, Misread&& misread) {
    if (columns < 1 || columns > kMaxPackedColumns) misread();
    int32_t f[kMaxPackedColumns];
    int64_t rows = 0;
    const QChar* p = text.constData();
    const QChar* const end = p + text.size();
    while (p < end) {
        for (int i = 0; i < columns; ++i) {
            const bool negative = p < end && *p == QLatin1Char('-');
            if (negative) ++p;
            int64_t v = 0;
            const QChar* const start = p;
            while (p < end && p->unicode() >= '0' && p->unicode() <= '9' && v <= INT32_MAX)
                v = v * 10 + (p++->unicode() - '0');
            const QChar want = i < columns - 1 ? QLatin1Char(',') : rowEnd;
            if (p == start || v > int64_t(INT32_MAX) + negative || (p < end && *p != want) ||
                (p == end && i < columns - 1))
                misread();
            if (p < end) ++p;
            f[i] = int32_t(negative ? -v : v);
        }
        row(static_cast<const int32_t*>(f));
        ++rows;
    }
    return rows;
}

}  // namespace ledger
