// gl_ledger_sim: another client of the ledger, working on a company while the
// tool runs. Each operation is one transaction of its own, written the way the
// ledger's clients write: the voucher's row is locked first (FOR UPDATE on a
// server; on SQLite the transaction holds the database's write lock), then its
// entries and balance rows are changed, balance rows in the order of their key.
//
//   gl_ledger_sim (--company PATH | --props-file FILE) ACTION [--seconds S] [--count N] [--pause-ms M] [--seed S]
//                 [--part I/N]
//
// --part I/N: only vouchers whose id leaves I when divided by N (so that
// several posting clients never post the same voucher twice).
// ACTION
//   depost        de-posts single posted vouchers of the current period without written-off entries
//   post          posts single vouchers of the current period that were unposted when it started
//   change        changes single posted vouchers of the current period: moves an amount on a debit and a
//                 credit entry (and their balances), or, one time in five, takes an entry into write-off
//   log           writes rows of the operation log
//   hold-balance  holds t_Balance locked (PostgreSQL: LOCK TABLE t_Balance IN EXCLUSIVE MODE; SQLite: the write
//                 lock) in one open transaction
//   hold-log      holds one open transaction that has read t_log (on SQLite a reader's, not the write lock)
//
// It prints "ready" once it works (for hold-*: once the lock is held) and, when it ends, "done N failed F": the
// operations committed and those that failed (rolled back; the failure on standard error). It ends after S seconds
// (default 300), after N committed operations, or on SIGTERM / SIGINT, rolling back what is open. Exit 0, or 1 when
// the session cannot be opened.

#include "host/database.h"
#include "host/failure.h"
#include "ledger/schema.h"
#include "ledger/session.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <csignal>
#include <cstdio>
#include <random>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void say(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "gl_ledger_sim: %s\nusage: gl_ledger_sim (--company PATH | --props-file FILE) "
                 "(depost|post|change|log|hold-balance|hold-log) [--seconds S] [--count N] [--pause-ms M] [--seed S] "
                 "[--part I/N]\n",
                 why);
    std::exit(2);
}

class Sim {
public:
    Sim(host::ConnectionRef c, uint64_t seed, int part, int parts)
        : c_(std::move(c)), rng_(seed), part_(part), parts_(parts) {
        server_ = c_->backend() != host::Backend::SQLite;
        year_ =
            int(number(QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FCategory='GL' AND "
                                      "FKey='CurrentYear'")));
        period_ =
            int(number(QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FCategory='GL' AND "
                                      "FKey='CurrentPeriod'")));
        maxId_ = number(QStringLiteral("SELECT MAX(FVoucherID) FROM t_Voucher"));
    }

    // One operation in its own transaction; false when there was nothing to do.
    bool depost() {
        host::Transaction tx(*c_);
        const int id =
            lockOne(QStringLiteral("v.FPosted = 1 AND NOT EXISTS (SELECT 1 FROM t_VoucherEntry w WHERE "
                                   "w.FVoucherID = v.FVoucherID AND w.FWrittenOff = 1)"));
        if (id == 0 || writtenOff(id)) return false;
        for (const Sum& s : sums(id)) addToBalance(s.account, -s.debit, -s.credit, false);
        expectOne(QStringLiteral("UPDATE t_Voucher SET FPosted = 0, FPosterID = 0 WHERE FVoucherID = %1 AND "
                                 "FPosted = 1")
                      .arg(id));
        for (const Sum& s : sums(id)) dropIfEmpty(s.account);
        tx.commit();
        return true;
    }

    bool post() {
        if (pool_.empty()) return false;
        const size_t at = size_t(rng_() % pool_.size());
        const int id = pool_[at];
        pool_[at] = pool_.back();
        pool_.pop_back();
        host::Transaction tx(*c_);
        if (!lockById(id, QStringLiteral("FPosted = 0"))) return false;
        for (const Sum& s : sums(id)) addToBalance(s.account, s.debit, s.credit, true);
        expectOne(QStringLiteral("UPDATE t_Voucher SET FPosted = 1, FPosterID = 2 WHERE FVoucherID = %1 AND "
                                 "FPosted = 0")
                      .arg(id));
        tx.commit();
        return true;
    }

    bool change() {
        host::Transaction tx(*c_);
        const int id = lockOne(QStringLiteral("v.FPosted = 1"));
        if (id == 0) return false;
        if (rng_() % 5 == 0) {
            expectOne(QStringLiteral("UPDATE t_VoucherEntry SET FWrittenOff = 1 WHERE FVoucherID = %1 AND FEntryID = "
                                     "(SELECT MIN(FEntryID) FROM t_VoucherEntry WHERE FVoucherID = %1)")
                          .arg(id));
        } else {
            // The same amount more on its first debit and its first credit entry: still balanced.
            const qint64 delta = qint64(rng_() % 1000) + 1;
            const int debitAccount = moveEntry(id, 1, delta);
            const int creditAccount = moveEntry(id, 0, delta);
            if (debitAccount == creditAccount) {
                addToBalance(debitAccount, delta, delta, false);
            } else {
                addToBalance(std::min(debitAccount, creditAccount), debitAccount < creditAccount ? delta : 0,
                             debitAccount < creditAccount ? 0 : delta, false);
                addToBalance(std::max(debitAccount, creditAccount), debitAccount < creditAccount ? 0 : delta,
                             debitAccount < creditAccount ? delta : 0, false);
            }
        }
        tx.commit();
        return true;
    }

    bool log() {
        host::Transaction tx(*c_);
        QSqlQuery q(c_->database());
        prepare(q, QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                  "VALUES (?, 2, 'Gl0201', ?, 'SIM-01')"));
        const QDateTime now = QDateTime::currentDateTime();
        q.addBindValue(server_ ? QVariant(QDateTime(now.date(),
                                                    QTime(now.time().hour(), now.time().minute(), now.time().second())))
                               : QVariant(now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))));
        q.addBindValue(QStringLiteral("凭证录入 (simulated)"));
        run(q);
        tx.commit();
        return true;
    }

    // Opens the transaction that holds the lock; it stays open until the object goes.
    void hold(bool balance) {
        if (balance || server_) {
            tx_ = std::make_unique<host::Transaction>(*c_);
        } else {
            exec(QStringLiteral("BEGIN"));  // a reader's transaction; closing the connection ends it
        }
        if (balance) {
            if (server_) exec(QStringLiteral("LOCK TABLE t_Balance IN EXCLUSIVE MODE"));
        } else {
            number(QStringLiteral("SELECT COUNT(*) FROM t_log"));
        }
    }

    void loadPool() {
        QSqlQuery q(c_->database());
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT FVoucherID FROM t_Voucher WHERE FPosted = 0 AND FYear = %1 AND "
                                   "FPeriod = %2 AND FAdjust = 0%3")
                        .arg(year_)
                        .arg(period_)
                        .arg(partOf(QString()))))
            host::raiseSqlError(q.lastError(), source());
        while (q.next()) pool_.push_back(q.value(0).toInt());
    }

private:
    struct Sum {
        int account;
        qint64 debit, credit;
    };

    static QString source() { return QStringLiteral("gl_ledger_sim"); }
    static void prepare(QSqlQuery& q, const QString& sql) {
        if (!q.prepare(sql)) host::raiseSqlError(q.lastError(), source());
    }
    static void run(QSqlQuery& q) {
        if (!q.exec()) host::raiseSqlError(q.lastError(), source());
    }
    QSqlQuery exec(const QString& sql) {
        QSqlQuery q(c_->database());
        q.setForwardOnly(true);
        if (!q.exec(sql)) host::raiseSqlError(q.lastError(), source());
        return q;
    }
    qint64 number(const QString& sql) {
        QSqlQuery q = exec(sql);
        return q.next() ? q.value(0).toLongLong() : 0;
    }
    void expectOne(const QString& sql) {
        QSqlQuery q = exec(sql);
        if (q.numRowsAffected() != 1)
            host::raise(host::fail::Database, source(),
                        QStringLiteral("%1 rows where one was expected: %2").arg(q.numRowsAffected()).arg(sql));
    }
    QString partOf(const QString& alias) const {
        return parts_ > 1 ? QStringLiteral(" AND %1FVoucherID % %2 = %3").arg(alias).arg(parts_).arg(part_) : QString();
    }
    QString forUpdate() const { return server_ ? QStringLiteral(" FOR UPDATE OF v") : QString(); }
    QString keyOf(int account) const {
        return QStringLiteral("FAccountID = %1 AND FYear = %2 AND FPeriod = %3 AND FAdjust = 0")
            .arg(account)
            .arg(year_)
            .arg(period_);
    }

    // Locks one voucher of the current period that meets `condition`: one near a
    // random place (a short range of the key, cheap at any size), or else the first.
    int lockOne(const QString& condition) {
        const auto first = [&](const QString& range) {
            return int(
                number(QStringLiteral("SELECT v.FVoucherID FROM t_Voucher v WHERE v.FYear = %1 AND v.FPeriod = %2 "
                                      "AND v.FAdjust = 0 AND %3%4%5 ORDER BY v.FVoucherID LIMIT 1%6")
                           .arg(year_)
                           .arg(period_)
                           .arg(condition, range, partOf(QStringLiteral("v.")), forUpdate())));
        };
        for (int attempt = 0; attempt < 8 && maxId_ > 0; ++attempt) {
            const qint64 from = qint64(rng_() % uint64_t(maxId_)) + 1;
            if (const int id = first(QStringLiteral(" AND v.FVoucherID BETWEEN %1 AND %2").arg(from).arg(from + 200)))
                return id;
        }
        return first(QString());
    }
    bool lockById(int id, const QString& condition) {
        return number(QStringLiteral("SELECT v.FVoucherID FROM t_Voucher v WHERE v.FVoucherID = %1 AND %2%3")
                          .arg(id)
                          .arg(condition, forUpdate())) == id;
    }
    // Read after the lock was granted: a write-off committed meanwhile shows.
    bool writtenOff(int id) {
        return number(QStringLiteral("SELECT COUNT(*) FROM t_VoucherEntry WHERE FVoucherID = %1 AND FWrittenOff = 1")
                          .arg(id)) > 0;
    }
    std::vector<Sum> sums(int id) {
        QSqlQuery q = exec(QStringLiteral("SELECT FAccountID, SUM(CASE WHEN FDC = 1 THEN FAmount ELSE 0 END), "
                                          "SUM(CASE WHEN FDC = 1 THEN 0 ELSE FAmount END) FROM t_VoucherEntry "
                                          "WHERE FVoucherID = %1 GROUP BY FAccountID ORDER BY FAccountID")
                               .arg(id));
        std::vector<Sum> out;
        while (q.next()) out.push_back({q.value(0).toInt(), q.value(1).toLongLong(), q.value(2).toLongLong()});
        return out;
    }
    void addToBalance(int account, qint64 debit, qint64 credit, bool mayCreate) {
        if (mayCreate) {
            exec(QStringLiteral("INSERT INTO t_Balance (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) "
                                "VALUES (%1, %2, %3, 0, %4, %5) ON CONFLICT (FAccountID, FYear, FPeriod, FAdjust) "
                                "DO UPDATE SET FDebit = t_Balance.FDebit + excluded.FDebit, "
                                "FCredit = t_Balance.FCredit + excluded.FCredit")
                     .arg(account)
                     .arg(year_)
                     .arg(period_)
                     .arg(debit)
                     .arg(credit));
        } else {
            expectOne(QStringLiteral("UPDATE t_Balance SET FDebit = FDebit + (%1), FCredit = FCredit + (%2) WHERE %3")
                          .arg(debit)
                          .arg(credit)
                          .arg(keyOf(account)));
        }
    }
    void dropIfEmpty(int account) {
        exec(QStringLiteral("DELETE FROM t_Balance WHERE %1 AND NOT EXISTS (SELECT 1 FROM t_Voucher v JOIN "
                            "t_VoucherEntry e ON e.FVoucherID = v.FVoucherID WHERE v.FPosted = 1 AND v.FYear = %2 "
                            "AND v.FPeriod = %3 AND v.FAdjust = 0 AND e.FAccountID = %4)")
                 .arg(keyOf(account))
                 .arg(year_)
                 .arg(period_)
                 .arg(account));
    }
    // Adds `delta` to the first entry of the voucher on the side `dc`; its account.
    int moveEntry(int id, int dc, qint64 delta) {
        const qint64 entry = number(QStringLiteral("SELECT MIN(FEntryID) FROM t_VoucherEntry WHERE FVoucherID = %1 AND "
                                                   "FDC = %2")
                                        .arg(id)
                                        .arg(dc));
        expectOne(QStringLiteral("UPDATE t_VoucherEntry SET FAmount = FAmount + %1 WHERE FVoucherID = %2 AND "
                                 "FEntryID = %3")
                      .arg(delta)
                      .arg(id)
                      .arg(entry));
        return int(number(QStringLiteral("SELECT FAccountID FROM t_VoucherEntry WHERE FVoucherID = %1 AND "
                                         "FEntryID = %2")
                              .arg(id)
                              .arg(entry)));
    }

    host::ConnectionRef c_;
    std::mt19937_64 rng_;
    bool server_ = false;
    int year_ = 0, period_ = 0;
    qint64 maxId_ = 0;
    int part_ = 0, parts_ = 1;
    std::vector<int> pool_;
    std::unique_ptr<host::Transaction> tx_;
};

QString connectionFrom(const QString& company, const QString& propsFile) {
    if (!company.isEmpty()) return ledger::sqliteConnectionString(company);
    QFile f(propsFile);
    if (!f.open(QIODevice::ReadOnly)) usage("cannot read the property-string file");
    return ledger::parsePropsString(QString::fromUtf8(f.readAll()).trimmed()).connectionString;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString company, propsFile, action;
    int seconds = 300, pauseMs = 0, part = 0, parts = 1;
    qint64 count = -1;
    uint64_t seed = uint64_t(QCoreApplication::applicationPid());
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const auto value = [&]() -> QString {
            if (i + 1 >= args.size()) usage("an option lacks its value");
            return args[++i];
        };
        if (a == QLatin1String("--company"))
            company = value();
        else if (a == QLatin1String("--props-file"))
            propsFile = value();
        else if (a == QLatin1String("--seconds"))
            seconds = value().toInt();
        else if (a == QLatin1String("--count"))
            count = value().toLongLong();
        else if (a == QLatin1String("--pause-ms"))
            pauseMs = value().toInt();
        else if (a == QLatin1String("--seed"))
            seed = value().toULongLong();
        else if (a == QLatin1String("--part")) {
            const QStringList pn = value().split(QLatin1Char('/'));
            part = pn.value(0).toInt();
            parts = pn.value(1).toInt();
            if (pn.size() != 2 || parts < 1 || part < 0 || part >= parts) usage("--part needs I/N with 0 <= I < N");
        } else if (action.isEmpty() && !a.startsWith(QLatin1String("--")))
            action = a;
        else
            usage("unknown argument");
    }
    if (company.isEmpty() == propsFile.isEmpty()) usage("give one of --company and --props-file");
    static const QStringList actions{QStringLiteral("depost"),       QStringLiteral("post"),
                                     QStringLiteral("change"),       QStringLiteral("log"),
                                     QStringLiteral("hold-balance"), QStringLiteral("hold-log")};
    if (!actions.contains(action)) usage("unknown action");

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    std::unique_ptr<Sim> sim;
    try {
        sim = std::make_unique<Sim>(host::Connection::open(connectionFrom(company, propsFile)), seed, part, parts);
        if (action == QLatin1String("post")) sim->loadPool();
        if (action.startsWith(QLatin1String("hold-"))) sim->hold(action == QLatin1String("hold-balance"));
    } catch (const host::Error& e) {
        std::fprintf(stderr, "gl_ledger_sim: error %d: %s\n", e.failure().number,
                     e.failure().description.toUtf8().constData());
        return 1;
    }
    say(QStringLiteral("ready"));

    QElapsedTimer clock;
    clock.start();
    qint64 done = 0, failed = 0;
    const bool holding = action.startsWith(QLatin1String("hold-"));
    while (!g_stop && clock.elapsed() < qint64(seconds) * 1000 && (count < 0 || done < count)) {
        if (holding) {
            QThread::msleep(20);
            continue;
        }
        try {
            bool worked = false;
            if (action == QLatin1String("depost"))
                worked = sim->depost();
            else if (action == QLatin1String("post"))
                worked = sim->post();
            else if (action == QLatin1String("change"))
                worked = sim->change();
            else
                worked = sim->log();
            if (worked)
                ++done;
            else if (action == QLatin1String("post") || action == QLatin1String("depost"))
                QThread::msleep(5);
        } catch (const host::Error& e) {
            ++failed;
            std::fprintf(stderr, "gl_ledger_sim %s: error %d: %s\n", qPrintable(action), e.failure().number,
                         e.failure().description.toUtf8().constData());
        }
        if (pauseMs > 0) QThread::msleep(pauseMs);
    }
    sim.reset();  // an open transaction rolls back
    say(QStringLiteral("done %1 failed %2").arg(done).arg(failed));
    return 0;
}
