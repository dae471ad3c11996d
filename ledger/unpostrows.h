#pragma once
// The result rows of a de-posting request while they are gathered: one per
// selected voucher, kept small (its number and id, and an index into the few
// distinct outcome, group, year and period combinations), then handed over as
// the record set in the order the request promises: by FErrCode, group,
// number, then voucher id.

#include "host/recordset.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ledger {

// A result row's FErrCode: the voucher was de-posted; it kept its posting
// because an entry of it was taken into write-off processing.
inline constexpr int32_t kUnpostDone = 0;
inline constexpr int32_t kUnpostWrittenOff = 1;

// An empty record set of result rows, with room for `rows` of them: the
// fields FVoucherID, FErrCode, FGroupID, FYear, FPeriod, FNumber, all 32-bit
// integers, appended in this order.
std::shared_ptr<host::MemoryRecordSet> newResultRecordSet(std::size_t rows);

class UnpostRows {
public:
    void add(int32_t id, int32_t code, int32_t group, int32_t year, int32_t period, int32_t number);
    // Room for `rows` rows, when their number is known before they come.
    void reserve(std::size_t rows) { rows_.reserve(rows); }
    std::size_t size() const { return rows_.size(); }
    // The rows with this outcome.
    std::size_t count(int32_t code) const;
    // The record set of the rows, sorted (fields FVoucherID, FErrCode, FGroupID,
    // FYear, FPeriod, FNumber, all 32-bit integers); the rows are given up.
    std::shared_ptr<host::MemoryRecordSet> takeRecordSet();

private:
    struct Key {
        int32_t code, group, year, period;
        bool operator==(const Key&) const = default;
    };
    struct Row {
        uint32_t key;  // into keys_; after ranking, the key's place in the order
        int32_t number;
        int32_t id;
    };
    uint32_t keyIndex(const Key& k);

    std::vector<Key> keys_;
    std::vector<std::size_t> perKey_;
    std::vector<Row> rows_;
    uint32_t last_ = 0;
};

}  // namespace ledger
