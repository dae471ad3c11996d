/*
 * Fills a database with a made-up company: settings, users, accounts, vouchers with their entries,
 * balances and an operation log. One entry point makes a new SQLite file, another first checks
 * that a given database holds no company; both end in fillDemoCompany, which makes the tables,
 * writes the rows and commits last. A single random generator runs through the vouchers and then
 * the log, so the same options and date give the same rows, and an added or dropped draw changes
 * what follows. Bulk rows pass through Inserter, the small tables through plain statements.
 * Balances are summed while vouchers are written, so their rows come after them.
 */
#include "ledger/demo.h"

#include "host/failure.h"
#include "host/statement.h"
#include "ledger/schema.h"

#include <QDateTime>
#include <QFile>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace ledger {

namespace {

const QString kSource = QStringLiteral("ledger.DemoCompany");

// splitmix64: the same numbers for a seed on every platform and library.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Both ends are included: range(1, 4) takes the draw modulo 4 and adds 1. hi must not be below
    // lo, since hi = lo - 1 would divide by zero.
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    int64_t range64(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // True in about `per` of `of` cases: chance(3, 20) holds when the draw modulo 20 is 0, 1 or 2,
    // about 15%.
    bool chance(int per, int of) { return static_cast<int>(next() % static_cast<uint64_t>(of)) < per; }
};

struct AccountDef {
    const char* number;
    const char16_t* name;
};
// The position gives the account id: the first row becomes FAccountID 1, the last 22. A row put in
// the middle renumbers those after it and changes the accounts drawn for entries.
const AccountDef kAccounts[] = {
    {"1001", u"库存现金"},     {"1002", u"银行存款"},     {"1122", u"应收账款"},     {"1221", u"其他应收款"},
    {"1403", u"原材料"},       {"1405", u"库存商品"},     {"1601", u"固定资产"},     {"1602", u"累计折旧"},
    {"2202", u"应付账款"},     {"2211", u"应付职工薪酬"}, {"2221", u"应交税费"},     {"2241", u"其他应付款"},
    {"4001", u"实收资本"},     {"4103", u"本年利润"},     {"5001", u"生产成本"},     {"5101", u"制造费用"},
    {"6001", u"主营业务收入"}, {"6051", u"其他业务收入"}, {"6401", u"主营业务成本"}, {"6601", u"销售费用"},
    {"6602", u"管理费用"},     {"6603", u"财务费用"},
};
constexpr int kAccountCount = static_cast<int>(sizeof(kAccounts) / sizeof(kAccounts[0]));

const char16_t* const kGroups[] = {u"记", u"收", u"付", u"转"};
const char16_t* const kExplanations[] = {u"收到货款",     u"支付货款",   u"计提工资", u"结转成本", u"报销差旅费",
                                         u"购买办公用品", u"收到投资款", u"支付房租", u"计提折旧", u"销售商品"};
const char16_t* const kLogTexts[] = {u"登录系统", u"凭证录入", u"凭证审核", u"凭证过账",
                                     u"账簿查询", u"期末结账", u"报表查询", u"退出系统"};
const char* const kFunctions[] = {"Gl0101", "Gl0201", "Gl0301", "Gl0401", "Gl0501", "Sys0001"};

struct UserDef {
    int id;
    QString name;
    int admin;
};

// One prepared INSERT, bound by position. On SQLite it goes straight to the
// library, so a million rows cost no boxing of values. Elsewhere rows are sent
// in batches, many rows to one statement, so a server is not asked once per
// row; finish() sends what is left.
class Inserter {
public:
    Inserter(host::Connection& c, const QString& sql) : c_(c), sql_(sql) {
        // Whether st_ is set decides the path in the other methods. On SQLite the constructor
        // stops here and the batch fields keep their start values.
        if (sqlite3* const lite = c.sqliteHandle()) {
            st_.emplace(lite, sql, kSource);
            return;
        }
        const qsizetype values = sql.lastIndexOf(QStringLiteral(" VALUES "));
        // The text after " VALUES " (8 characters) is the bracketed group of placeholders that
        // send() repeats for each further row. Ten placeholders give 1000 / 10 = 100 rows a
        // statement, six give 166. Without such a group every row is its own statement.
        tuple_ = values < 0 ? QString() : sql.mid(values + 8).trimmed();
        columns_ = int(tuple_.count(QLatin1Char('?')));
        // At most some 1,000 values a statement (SQL Server takes 2,100).
        batchRows_ = columns_ > 0 && tuple_.startsWith(QLatin1Char('(')) ? std::max(1, 1000 / columns_) : 1;
        // At least one slot is kept, so the divisions by row_.size() never divide by zero.
        row_.resize(std::max(columns_, 1));
    }
    Inserter(const Inserter&) = delete;
    Inserter& operator=(const Inserter&) = delete;

    void bind(int i, int64_t v) {
        if (st_)
            st_->bind(i, v);
        else if (v >= INT32_MIN && v <= INT32_MAX)
            set(i, static_cast<int>(v));
        else
            set(i, static_cast<qlonglong>(v));
    }
    void bind(int i, const QString& v) {
        if (st_) {
            const QByteArray u = v.toUtf8();
            st_->bindText(i, u.constData(), int(u.size()));
        } else {
            set(i, v);
        }
    }
    // Takes the same text in both forms, so a caller that repeats a few texts encodes each of them
    // once, not once per row. The two arguments must agree, because each path uses only one of
    // them.
    void bindUtf8(int i, const QByteArray& u, const QString& v) {
        if (st_)
            st_->bindText(i, u.constData(), int(u.size()), false);
        else
            set(i, v);
    }
    // Dates: text YYYY-MM-DD in SQLite, a date elsewhere.
    void bindDate(int i, const QDate& d) {
        if (st_) {
            char buf[16];
            // Zero padding gives a fixed width of 10 characters for years up to 9999, so the texts
            // sort in date order, and buf has room for them and the end mark.
            const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year(), d.month(), d.day());
            st_->bindText(i, buf, n);
        } else {
            set(i, d);
        }
    }
    // Timestamps: text YYYY-MM-DDTHH:MM:SS in SQLite, a timestamp elsewhere.
    void bindTimestamp(int i, const QDateTime& t) {
        if (st_)
            bind(i, host::sqliteTimestampText(t));
        else
            set(i, t);
    }
    void exec() {
        if (st_) {
            st_->step();
            return;
        }
        // Appending a list to a list adds its items one after another, so pending_ is flat: with
        // 10 columns, 30 values are 3 rows. row_ keeps its values afterwards, so a column not
        // bound again repeats the previous row's value.
        pending_.append(row_);
        if (pending_.size() / row_.size() >= batchRows_) send();
    }
    // Sends the rows still waiting (nothing on SQLite, where every row went at once).
    void finish() {
        // The destructor sends nothing, so a caller must call finish() after the last exec() or
        // lose the rows still waiting.
        if (!pending_.isEmpty()) send();
    }

private:
    void set(int i, const QVariant& v) { row_[i] = v; }
    void send() {
        const int rows = int(pending_.size() / row_.size());
        // Full batches and the shorter last one have different SQL, so each keeps its own
        // statement. 250 rows of 10 columns go as 100 and 100 through full_, then 50 through
        // rest_.
        host::Statement& q = rows == batchRows_ ? prepared(full_, fullReady_, rows) : prepared(rest_, restReady_, rows);
        for (qsizetype i = 0; i < pending_.size(); ++i) q.bind(int(i), pending_[i]);
        q.execute();
        pending_.clear();
    }
    host::Statement& prepared(std::optional<host::Statement>& q, bool& ready, int rows) {
        // The statement is built again only when the row count differs from the one it was
        // prepared for; otherwise send() just binds new values to it.
        if (!q || !ready || preparedRows_[&q == &full_ ? 0 : 1] != rows) {
            QString sql = sql_;
            for (int r = 1; r < rows; ++r) sql += QStringLiteral(", ") + tuple_;
            q.emplace(c_, kSource);
            q->prepare(sql);
            ready = true;
            preparedRows_[&q == &full_ ? 0 : 1] = rows;
        }
        return *q;
    }
    host::Connection& c_;
    QString sql_;
    QString tuple_;
    int columns_ = 0;
    int batchRows_ = 1;
    QVariantList row_;
    QVariantList pending_;
    std::optional<host::Statement> full_, rest_;
    bool fullReady_ = false, restReady_ = false;
    int preparedRows_[2] = {0, 0};
    std::optional<host::SqliteStatement> st_;  // SQLite: straight to the library
};

// Packs the four parts into one number: adjust in bit 0, period from bit 1, year from bit 12,
// account from bit 32. Account 1, year 2024, period 3, adjust 0 gives 4294967296 + 8290304 + 6 =
// 4303257606. Keys therefore sort by account, year, period and adjust. The reading side in
// fillDemoCompany must use the same shifts.
uint64_t balanceKey(int account, int year, int period, int adjust) {
    return (static_cast<uint64_t>(account) << 32) | (static_cast<uint64_t>(year) << 12) |
           (static_cast<uint64_t>(period) << 1) | static_cast<uint64_t>(adjust);
}

}  // namespace

DemoSummary fillDemoCompany(host::Connection& connection, const DemoOptions& options) {
    // Year and period fall back to those of `today` separately, so a given year without a period
    // takes the month of `today`. The log dates follow `today` even when another year is asked
    // for.
    const QDate today = options.today.isValid() ? options.today : QDate::currentDate();
    const int year = options.year > 0 ? options.year : today.year();
    const int period = options.period > 0 ? options.period : today.month();
    // Checked before any table is made, so bad options leave the database untouched. Zero vouchers
    // or log entries are allowed.
    if (period < 1 || period > 12 || year < 1900 || year > 9999 || options.vouchers < 0 || options.logEntries < 0)
        host::raise(host::fail::InvalidCall, kSource, QStringLiteral("Invalid demo company options."));
    if (options.adminUser.trimmed().isEmpty())
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("The demo company needs an administrator's name."));

    // On a server the tables are made in the data's transaction, so a fill that
    // fails leaves the database as empty as it was. SQLite switches the file to
    // WAL first, which no transaction may do.
    std::optional<host::Transaction> tx;
    if (connection.dialect().schemaInTransaction()) tx.emplace(connection);
    createSchema(connection);
    // Where the tables cannot be made inside a transaction, it begins only now and covers the rows
    // alone.
    if (!tx) tx.emplace(connection);

    // Unsigned arithmetic wraps around, so any seed gives a valid start state, and seed 0 still
    // starts from a number other than zero.
    Rng rng{options.seed * 0x2545F4914F6CDD1Dull + 0x1234567ull};
    DemoSummary sum;
    sum.year = year;
    sum.period = period;

    {
        host::Statement q(connection, kSource);
        q.prepare(QStringLiteral("INSERT INTO t_SystemProfile (FCategory, FKey, FValue) VALUES (?, ?, ?)"));
        const QList<QPair<QString, QString>> rows = {
            {QStringLiteral("CurrentYear"), QString::number(year)},
            {QStringLiteral("CurrentPeriod"), QString::number(period)},
            {QStringLiteral("StartNewAcctStd"), QStringLiteral("0")},
        };
        for (const auto& r : rows) {
            q.bind(0, QStringLiteral("GL"));
            q.bind(1, r.first);
            q.bind(2, r.second);
            q.execute();
        }
    }

    const QList<UserDef> users = {
        {1, options.adminUser.trimmed(), 1},
        {2, QStringLiteral("会计"), 0},
        {3, QStringLiteral("出纳"), 0},
    };
    {
        host::Statement q(connection, kSource);
        q.prepare(QStringLiteral("INSERT INTO t_User (FUserID, FName, FAdministrator) VALUES (?, ?, ?)"));
        for (const UserDef& u : users) {
            // An administrator who has the name of one of the two fixed users replaces that row,
            // so no name appears twice.
            if (u.id != 1 && u.name == users[0].name) continue;
            q.bind(0, u.id);
            q.bind(1, u.name);
            q.bind(2, u.admin);
            q.execute();
        }
    }
    {
        host::Statement q(connection, kSource);
        q.prepare(QStringLiteral("INSERT INTO t_VoucherGroup (FGroupID, FName) VALUES (?, ?)"));
        // Group ids 1 to 4 follow the order of kGroups; the voucher loop draws from the same
        // range.
        for (int g = 0; g < 4; ++g) {
            q.bind(0, g + 1);
            q.bind(1, QString::fromUtf16(kGroups[g]));
            q.execute();
        }
        q.prepare(QStringLiteral("INSERT INTO t_Account (FAccountID, FNumber, FName) VALUES (?, ?, ?)"));
        for (int a = 0; a < kAccountCount; ++a) {
            q.bind(0, a + 1);
            q.bind(1, QString::fromLatin1(kAccounts[a].number));
            q.bind(2, QString::fromUtf16(kAccounts[a].name));
            q.execute();
        }
    }

    // Debit and credit sums of posted vouchers, in that order, by balanceKey of the account.
    std::map<uint64_t, std::pair<int64_t, int64_t>> balances;
    std::map<uint64_t, int> numbers;  // next number per year, period, adjust, group
    {
        Inserter qv(
            connection,
            QStringLiteral("INSERT INTO t_Voucher (FVoucherID, FYear, FPeriod, FAdjust, FGroupID, FNumber, FDate, "
                           "FPosted, FPosterID, FExplanation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        Inserter qe(
            connection,
            QStringLiteral("INSERT INTO t_VoucherEntry (FVoucherID, FEntryID, FAccountID, FDC, FAmount, FWrittenOff) "
                           "VALUES (?, ?, ?, ?, ?, ?)"));
        QList<QByteArray> explanationsUtf8;
        QStringList explanations;
        for (const char16_t* e : kExplanations) {
            explanations << QString::fromUtf16(e);
            explanationsUtf8 << explanations.back().toUtf8();
        }
        for (int i = 0; i < options.vouchers; ++i) {
            const int id = i + 1;
            int vy = year, vp = period, adj = 0;
            bool posted = true;
            // Out of 100 draws, 0 to 4 give last year, 5 to 7 this year's adjusting period, 8 to
            // 57 the current period and 58 to 99 an earlier one. In period 1 there is no earlier
            // period, so 8 to 99 all go to the current one.
            const int kind = rng.range(0, 99);
            if (kind < 5) {  // last year, all posted, some of its adjusting period
                vy = year - 1;
                if (rng.chance(1, 4)) {
                    vp = 12;
                    adj = 1;
                } else {
                    vp = rng.range(1, 12);
                }
            } else if (kind < 8) {  // this year's adjusting period
                vp = 12;
                adj = 1;
                posted = !rng.chance(1, 10);
            } else if (kind < 58 || period == 1) {  // the current period: mostly posted
                posted = !rng.chance(3, 20);
            } else {  // earlier periods of this year
                // The period is at least 2 here, so the range is never empty. These vouchers stay
                // posted.
                vp = rng.range(1, period - 1);
            }
            const int group = rng.range(1, 4);
            // The group takes the account's place in the key; numbers is a map of its own, so
            // these keys never meet those of balances.
            const uint64_t nkey = balanceKey(group, vy, vp, adj);
            // A new key starts at 0, so the first voucher of a group in a period gets number 1 and
            // the numbers have no gaps. Unposted vouchers take a number too.
            const int number = ++numbers[nkey];
            const QDate first(vy, vp, 1);
            // Adjusting vouchers are dated December 31. Others get an offset from the first of the
            // month: for February 2024 it is 0 to 28, so the last possible day is the 29th.
            const QDate vdate = adj ? QDate(vy, 12, 31) : first.addDays(rng.range(0, first.daysInMonth() - 1));
            // Poster 0 stands for an unposted voucher; the others get one of the user ids 1 to 3.
            const int poster = posted ? rng.range(1, 3) : 0;
            const bool writtenOff = posted && rng.chance(1, 20);

            qv.bind(0, id);
            qv.bind(1, vy);
            qv.bind(2, vp);
            qv.bind(3, adj);
            qv.bind(4, group);
            qv.bind(5, number);
            qv.bindDate(6, vdate);
            qv.bind(7, posted ? 1 : 0);
            qv.bind(8, poster);
            {
                const int x = rng.range(0, 9);
                qv.bindUtf8(9, explanationsUtf8[x], explanations[x]);
            }
            qv.exec();

            // Entries: debits and credits of the same total.
            const int n = rng.range(2, 4);
            int64_t amounts[4];
            int dcs[4];
            const int64_t total = rng.range64(100, 5'000'000);
            if (n == 2) {
                amounts[0] = amounts[1] = total;
                dcs[0] = 1;
                dcs[1] = 0;
            } else if (n == 3) {
                // One entry carries the whole total and the other two share it on the opposite
                // side. With total 1000, part 300 and one = 0, a credit of 1000 meets debits of
                // 300 and 700.
                const int64_t part = rng.range64(1, total - 1 > 1 ? total - 1 : 1);
                const int one = rng.range(0, 1);
                amounts[0] = total;
                dcs[0] = one;
                amounts[1] = part;
                dcs[1] = 1 - one;
                amounts[2] = total - part;
                dcs[2] = 1 - one;
            } else {
                // Debits and credits are split independently: total 1000, d1 250 and c1 600 give
                // debits 250 and 750, credits 600 and 400. The total is at least 100, so no part
                // is zero.
                const int64_t d1 = rng.range64(1, total - 1), c1 = rng.range64(1, total - 1);
                amounts[0] = d1;
                dcs[0] = 1;
                amounts[1] = total - d1;
                dcs[1] = 1;
                amounts[2] = c1;
                dcs[2] = 0;
                amounts[3] = total - c1;
                dcs[3] = 0;
            }
            // One entry of a written-off voucher carries the mark; -1 matches no entry.
            const int offEntry = writtenOff ? rng.range(0, n - 1) : -1;
            for (int e = 0; e < n; ++e) {
                const int account = rng.range(1, kAccountCount);
                qe.bind(0, id);
                qe.bind(1, e + 1);
                qe.bind(2, account);
                qe.bind(3, dcs[e]);
                qe.bind(4, amounts[e]);
                qe.bind(5, e == offEntry ? 1 : 0);
                qe.exec();
                // Unposted vouchers stay out of the balances, while written-off entries count like
                // the others. The same account may be drawn twice in a voucher, and its amounts
                // then add up.
                if (posted) {
                    auto& b = balances[balanceKey(account, vy, vp, adj)];
                    (dcs[e] ? b.first : b.second) += amounts[e];
                }
            }
            ++sum.vouchers;
            // The adjust test matters in period 12, which adjusting vouchers share: without it
            // they would count as current ones too. Last year's vouchers enter neither pair of
            // counts.
            if (posted && vy == year && adj == 0 && vp == period) {
                ++sum.currentPosted;
                if (writtenOff) ++sum.currentWrittenOff;
            }
            if (posted && vy == year && adj == 1) {
                ++sum.adjustPosted;
                if (writtenOff) ++sum.adjustWrittenOff;
            }
        }
        qv.finish();
        qe.finish();
    }
    {
        host::Statement q(connection, kSource);
        q.prepare(
            QStringLiteral("INSERT INTO t_Balance (FAccountID, FYear, FPeriod, FAdjust, FDebit, FCredit) "
                           "VALUES (?, ?, ?, ?, ?, ?)"));
        for (const auto& [key, dc] : balances) {
            q.bind(0, static_cast<int>(key >> 32));
            // Undoes balanceKey: the shift drops period and adjust, and the 20-bit mask drops the
            // account above them. The next line takes the 11 bits of the period in the same way.
            q.bind(1, static_cast<int>((key >> 12) & 0xFFFFF));
            q.bind(2, static_cast<int>((key >> 1) & 0x7FF));
            q.bind(3, static_cast<int>(key & 1));
            q.bind(4, static_cast<qlonglong>(dc.first));
            q.bind(5, static_cast<qlonglong>(dc.second));
            q.execute();
        }
    }
    {
        // The operation log of the last 90 days; every tenth entry is stamped
        // exactly at midnight, where day ranges meet.
        Inserter q(connection,
                   QStringLiteral("INSERT INTO t_log (FDate, FUserID, FFunctionID, FDescription, FMachineName) "
                                  "VALUES (?, ?, ?, ?, ?)"));
        // Starting 89 days back and adding 0 to 89 days covers 90 days with today as the last.
        const QDateTime base(today.addDays(-89), QTime(0, 0));
        for (int i = 0; i < options.logEntries; ++i) {
            const int day = rng.range(0, 89);
            // Entries 0, 10, 20 and so on fall on midnight and draw no second. The others get 1 to
            // 86399, which stays within the day and never hits midnight by chance.
            const int second = (i % 10 == 0) ? 0 : rng.range(1, 86399);
            const QDateTime at = base.addDays(day).addSecs(second);
            const int user = rng.range(1, 3);
            q.bindTimestamp(0, at);
            q.bind(1, user);
            // The bounds here and in the next line are the last indexes of kFunctions and
            // kLogTexts, and must change with those tables.
            q.bind(2, QString::fromLatin1(kFunctions[rng.range(0, 5)]));
            q.bind(3, QString::fromUtf16(kLogTexts[rng.range(0, 7)]));
            q.bind(4, QStringLiteral("PC-%1").arg(rng.range(1, 5), 2, 10, QLatin1Char('0')));
            q.exec();
        }
        q.finish();
        sum.logEntries = options.logEntries;
    }
    // Nothing written inside the transaction is kept until this point, so the balances appear
    // together with the vouchers they sum up.
    tx->commit();
    return sum;
}

DemoSummary fillEmptyDatabase(host::Connection& connection, const DemoOptions& options) {
    // One table of this list is enough to refuse the database. Tables with other names are not
    // noticed, so a database with unrelated tables still counts as empty.
    static const char* const kTables[] = {"t_systemprofile", "t_objectaccesstype", "t_log",
                                          "t_user",          "t_vouchergroup",     "t_account",
                                          "t_voucher",       "t_voucherentry",     "t_balance"};
    QStringList names;
    for (const char* t : kTables) names << QStringLiteral("'%1'").arg(QLatin1String(t));
    auto rows = connection.execute(connection.dialect().countTables(names.join(QLatin1Char(','))));
    const qint64 present = rows->eof() ? 0 : qint64(rows->value(0).toDouble());
    rows->close();
    if (present > 0)
        host::raise(host::fail::InvalidCall, kSource,
                    QStringLiteral("The database holds a company already (%1 of its tables); demo fills an empty "
                                   "database only.")
                        .arg(present));
    return fillDemoCompany(connection, options);
}

DemoSummary createDemoCompany(const QString& path, const DemoOptions& options) {
    // Built before the file exists, so a failure here leaves nothing to remove.
    const QString connectionString = sqliteConnectionString(path);
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL: an existing file (or a link) is never opened, let alone truncated.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // errno is saved at once, since later calls may change it before the message is made.
        const int err = errno;
        if (err == EEXIST)
            host::raise(host::fail::InvalidCall, kSource,
                        QStringLiteral("The company file exists already; choose a new path."));
        host::raise(
            host::fail::InvalidCall, kSource,
            QStringLiteral("Cannot create the company file: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    // SQLite may leave a write-ahead log, its shared-memory file or a rollback journal beside the
    // database, so these go with it. A name that does not exist is passed over.
    const auto removeAll = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((native + suffix).constData());
    };
    try {
        DemoSummary s;
        {
            // The inner block releases this reference before the function returns, and on a
            // failure before the handler removes the files.
            host::ConnectionRef c = host::Connection::open(connectionString);
            s = fillDemoCompany(*c, options);
        }
        return s;
    } catch (...) {
        // Only a file this call made itself can be removed here: an existing one was refused
        // above, before the try block. The first failure then goes on to the caller unchanged.
        removeAll();
        throw;
    }
}

}  // namespace ledger
