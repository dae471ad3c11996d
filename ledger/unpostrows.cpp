#include "ledger/unpostrows.h"

#include "host/failure.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace ledger {

std::shared_ptr<host::MemoryRecordSet> newResultRecordSet(std::size_t rows) {
    auto rs = std::make_shared<host::MemoryRecordSet>();
    for (const char* name : {"FVoucherID", "FErrCode", "FGroupID", "FYear", "FPeriod", "FNumber"})
        rs->addColumn(QString::fromLatin1(name), host::MemoryRecordSet::ColumnType::Int32);
    rs->reserve(rows);
    return rs;
}

uint32_t UnpostRows::keyIndex(const Key& k) {
    // Rows arrive mostly with the key of the row before.
    if (last_ < keys_.size() && keys_[last_] == k) return last_;
    const auto it = std::find(keys_.begin(), keys_.end(), k);
    if (it != keys_.end()) return last_ = uint32_t(it - keys_.begin());
    keys_.push_back(k);
    perKey_.push_back(0);
    return last_ = uint32_t(keys_.size() - 1);
}

void UnpostRows::add(int32_t id, int32_t code, int32_t group, int32_t year, int32_t period, int32_t number) {
    const uint32_t k = keyIndex({code, group, year, period});
    ++perKey_[k];
    rows_.push_back({k, number, id});
}

std::size_t UnpostRows::count(int32_t code) const {
    std::size_t n = 0;
    for (std::size_t k = 0; k < keys_.size(); ++k)
        if (keys_[k].code == code) n += perKey_[k];
    return n;
}

std::shared_ptr<host::MemoryRecordSet> UnpostRows::takeRecordSet() {
    // The keys in the order of (code, group); keys that differ only in year or
    // period share a rank, so their rows sort by number and id among each other.
    std::vector<uint32_t> order(keys_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
        return std::tie(keys_[a].code, keys_[a].group) < std::tie(keys_[b].code, keys_[b].group);
    });
    std::vector<uint32_t> rank(keys_.size());
    uint32_t r = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && std::tie(keys_[order[i]].code, keys_[order[i]].group) !=
                         std::tie(keys_[order[i - 1]].code, keys_[order[i - 1]].group))
            ++r;
        rank[order[i]] = r;
    }
    // The rows by rank, each rank's rows in the order they came (a counting
    // sort, moved in place along the cycles of where each row goes), then
    // each rank's rows by number and id; they mostly come in that order
    // already (by id, numbers given as ids grow), which costs one look.
    std::vector<std::size_t> start(std::size_t(r) + 2, 0);
    for (std::size_t k = 0; k < keys_.size(); ++k) start[rank[k] + 1] += perKey_[k];
    std::partial_sum(start.begin(), start.end(), start.begin());
    {
        std::vector<uint32_t> to(rows_.size());  // result rows are counted in 32 bits
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < rows_.size(); ++i) to[i] = uint32_t(next[rank[rows_[i].key]]++);
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            while (to[i] != i) {
                const uint32_t j = to[i];
                std::swap(rows_[i], rows_[j]);
                std::swap(to[i], to[j]);
            }
        }
    }
    const auto byNumber = [](const Row& x, const Row& y) {
        return std::tie(x.number, x.id) < std::tie(y.number, y.id);
    };
    for (std::size_t i = 0; i + 1 < start.size(); ++i) {
        const auto first = rows_.begin() + std::ptrdiff_t(start[i]);
        const auto last = rows_.begin() + std::ptrdiff_t(start[i + 1]);
        if (!std::is_sorted(first, last, byNumber)) std::sort(first, last, byNumber);
    }

    auto rs = newResultRecordSet(rows_.size());
    for (const Row& x : rows_) {
        const Key& k = keys_[x.key];
        rs->appendIntRow({x.id, k.code, k.group, k.year, k.period, x.number});
    }
    std::vector<Row>().swap(rows_);
    keys_.clear();
    perKey_.clear();
    last_ = 0;
    rs->moveFirst();
    return rs;
}

}  // namespace ledger
