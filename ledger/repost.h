#pragma once
// Putting back a de-posting run: the exact undo of a run the journal of runs
// (ledger/journal.h) recorded.

#include "host/database.h"
#include "ledger/journal.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace ledger {

struct RepostRequest {
    int32_t run = 0;
    bool dryRun = false;
    int32_t userId = 0;  // who re-posts, for the journal and the log
    QString userName;
    QString machine;
};

struct RepostRow {
    int32_t id = 0;
    int32_t group = 0;
    int32_t number = 0;
    int32_t year = 0;
    int32_t period = 0;
    RepostOutcome outcome = RepostOutcome::Reposted;
};

// The vouchers of a re-posting in the order of its report: the reposted
// first, then by outcome; each by group, number, id. Kept in a few bytes a
// voucher: its id, number and period, and once for each stretch of vouchers
// of equal outcome and group, those.
class RepostRows {
public:
    class const_iterator {
    public:
        using value_type = RepostRow;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const RepostRows* rows, std::size_t at) : rows_(rows), at_(at) {}
        RepostRow operator*() const { return (*rows_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }

    private:
        const RepostRows* rows_ = nullptr;
        std::size_t at_ = 0;
    };

    // Appends a voucher; they come in the order above, all of one year.
    void add(const RepostRow& row);
    void reserve(std::size_t rows);
    std::size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    RepostRow operator[](std::size_t index) const;
    RepostRow back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // The vouchers with this outcome.
    std::size_t count(RepostOutcome outcome) const;

private:
    struct Stretch {
        std::size_t end;  // the voucher after its last
        RepostOutcome outcome;
        int32_t group;
    };
    int32_t year_ = 0;
    std::vector<int32_t> ids_, numbers_, periods_;
    std::vector<Stretch> stretches_;
};

struct RepostResult {
    int32_t run = 0;
    bool dryRun = false;
    RepostRows rows;
    std::map<int32_t, QString> groupNames;
    std::size_t count(RepostOutcome outcome) const { return rows.count(outcome); }
};

// Puts back every voucher run `request.run` de-posted that is unchanged since
// (still unposted, in the run's year, period and adjust flag, its entries
// equal to the fingerprint): its posting and poster come back and its entries
// go back into the balance rows (a row the run deleted is made again). The
// other vouchers stay as they are and are listed with their outcome. One
// write transaction of its own (the caller holds the function lock); on a
// server the vouchers are locked first, each wait bounded as every lock wait
// of the connection is. The run is marked re-posted, with one t_log row; a
// run re-posted already raises kRunRepostedAlready, an unknown one
// kNoSuchRun. A dry run reads the same rows in a read transaction and
// changes nothing.
RepostResult repostRun(host::Connection& connection, const RepostRequest& request);

}  // namespace ledger
