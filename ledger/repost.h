#pragma once
// Putting back a de-posting run: the exact undo of a run the journal of runs
// (ledger/journal.h) recorded.

#include "host/database.h"
#include "ledger/journal.h"

#include <QString>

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

struct RepostResult {
    int32_t run = 0;
    bool dryRun = false;
    std::vector<RepostRow> rows;  // the reposted first, then by outcome; each by group, number, id
    std::map<int32_t, QString> groupNames;
    std::size_t count(RepostOutcome outcome) const;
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
