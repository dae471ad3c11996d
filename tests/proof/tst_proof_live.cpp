// De-posting runs on a company in live use: other clients of the ledger
// (gl_ledger_sim processes) de-post, post and change single vouchers and write
// the log while `gltool-cli unpost --yes` runs, on SQLite and on PostgreSQL.
// After every run the balances equal the posted entries, and the report is
// what the database says: every voucher it calls de-posted is de-posted, every
// one it calls kept is still posted, none is named twice. Runs and their
// undo (repost) the same way, with other writers during each.

#include "ledger/schema.h"
#include "tests/proof/proofkit.h"
#include "tests/support/pgtest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

namespace {

QString simProgram() { return qEnvironmentVariable("GLTOOL_BIN_DIR") + QStringLiteral("/gl_ledger_sim"); }

// Other sessions working on one company, each a gl_ledger_sim process.
class Writers {
public:
    Writers(const QStringList& session, const QStringList& actions, bool sqlite) {
        int seed = 1;
        // Posting clients share out the vouchers: two of them never post one twice (once before the run
        // de-posted it, once after).
        const qsizetype posters = actions.count(QStringLiteral("post"));
        int poster = 0;
        for (const QString& action : actions) {
            auto p = std::make_unique<QProcess>();
            proof::prepare(*p);
            QStringList args = session + QStringList{action, QStringLiteral("--seconds"), QStringLiteral("60"),
                                                     QStringLiteral("--seed"), QString::number(seed++)};
            // Posting clients are paced, so that their few vouchers last past the run. On SQLite every client
            // is: its transactions take a fraction of a millisecond, and clients that write without a
            // breath would de-post everything before the run starts and keep the run's write lock from it.
            if (action == QLatin1String("post"))
                args << QStringLiteral("--pause-ms") << QStringLiteral("4");
            else if (sqlite)
                args << QStringLiteral("--pause-ms") << QStringLiteral("2");
            if (action == QLatin1String("post") && posters > 1)
                args << QStringLiteral("--part") << QStringLiteral("%1/%2").arg(poster++).arg(posters);
            p->start(simProgram(), args);
            procs_.push_back(std::move(p));
        }
    }
    ~Writers() { stop(); }

    // Whether every one of them works ("ready" within the bound).
    bool ready() {
        for (auto& p : procs_) {
            QElapsedTimer t;
            t.start();
            while (!p->canReadLine() && t.elapsed() < 20000 && p->state() != QProcess::NotRunning)
                p->waitForReadyRead(200);
            if (p->readLine().trimmed() != "ready") return false;
        }
        return true;
    }

    // Stops them (SIGTERM: each ends its transaction) and returns what they said.
    QString stop() {
        QString said;
        for (auto& p : procs_) {
            if (p->state() != QProcess::NotRunning) p->terminate();
            if (!p->waitForFinished(30000)) {
                p->kill();
                p->waitForFinished();
            }
            said += QString::fromUtf8(p->readAllStandardOutput()).trimmed() + QLatin1Char(' ');
            const QByteArray err = p->readAllStandardError();
            if (!err.isEmpty()) said += QStringLiteral("[%1] ").arg(QString::fromUtf8(err.left(300)).trimmed());
        }
        procs_.clear();
        return said.trimmed();
    }

private:
    std::vector<std::unique_ptr<QProcess>> procs_;
};

struct ReportLine {
    QString group;
    int number = 0;
    bool deposted = false;
};

// The report's voucher lines ("2026.12 记 - 1 成功反过账"), or an empty list and `error` set.
QList<ReportLine> parseReport(const QString& out, int year, int period, QString& error, int& summaryDone) {
    QList<ReportLine> lines;
    summaryDone = 0;
    const QRegularExpression row(QStringLiteral("^(\\d+)\\.(\\d+) (\\S+) - (\\d+) (成功反过账|已进行核销处理)$"));
    const QRegularExpression done(QStringLiteral("^成功反过账的凭证共 ([\\d,]+) 张$"));
    for (const QString& raw : out.split(QStringLiteral("\r\n"))) {
        if (const auto m = done.match(raw); m.hasMatch()) summaryDone = m.captured(1).remove(QLatin1Char(',')).toInt();
        const auto m = row.match(raw);
        if (!m.hasMatch()) continue;
        if (m.captured(1).toInt() != year || m.captured(2).toInt() != period) {
            error = QStringLiteral("a line of another period: %1").arg(raw);
            return {};
        }
        lines.push_back({m.captured(3), m.captured(4).toInt(), m.captured(5) == QStringLiteral("成功反过账")});
    }
    return lines;
}

}  // namespace

class TestProofLive : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QHash<QString, QString> bases_;  // "backend/vouchers": a pristine company file or database
    int runNo_ = 0;

    // The pristine company of that size, made once by gltool-cli (the server's through a session).
    QString base(const QString& backend, int vouchers) {
        const QString key = QStringLiteral("%1/%2").arg(backend).arg(vouchers);
        if (!bases_.contains(key))
            bases_[key] = backend == QLatin1String("sqlite")
                              ? proof::makeDemo(dir_.filePath(QStringLiteral("base%1.db").arg(vouchers)), vouchers, 11)
                              : pgtest::demoDatabase(vouchers, 11);
        return bases_[key];
    }

    // A fresh company for one run and the session arguments of gltool-cli and the simulator.
    QStringList freshCompany(const QString& backend, int vouchers, QString& connection) {
        const QString name = QStringLiteral("run%1").arg(++runNo_);
        if (backend == QLatin1String("sqlite")) {
            const QString path =
                proof::copyCompany(base(backend, vouchers), dir_.filePath(name + QStringLiteral(".db")));
            connection = ledger::sqliteConnectionString(path);
            return {QStringLiteral("--company"), path};
        }
        connection = pgtest::copyOfDatabase(base(backend, vouchers));
        return pgtest::propsFileSession(dir_.filePath(name + QStringLiteral(".props")), connection);
    }

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void runDuringWriters_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("writers");
        QTest::addColumn<int>("runs");
        QTest::addColumn<int>("vouchers");
        const QStringList depost{QStringLiteral("depost"), QStringLiteral("depost")};
        const QStringList post{QStringLiteral("post"), QStringLiteral("post")};
        const QStringList change{QStringLiteral("change"), QStringLiteral("log")};
        const QStringList all{QStringLiteral("depost"), QStringLiteral("post"), QStringLiteral("change"),
                              QStringLiteral("log")};
        for (const QString& backend : {QStringLiteral("pg"), QStringLiteral("sqlite")}) {
            const bool pg = backend == QLatin1String("pg");
            QTest::addRow("%s: de-posting writers", qPrintable(backend)) << backend << depost << (pg ? 20 : 4) << 3000;
            QTest::addRow("%s: posting writers", qPrintable(backend)) << backend << post << (pg ? 20 : 4) << 3000;
            QTest::addRow("%s: changing writers and the log", qPrintable(backend)) << backend << change << 4 << 3000;
            QTest::addRow("%s: all of them", qPrintable(backend)) << backend << all << 4 << 3000;
            // The size at which the fault was first seen: the run takes long enough for many writes in between.
            QTest::addRow("%s: de-posting writers, 100,000 vouchers", qPrintable(backend))
                << backend << depost << 2 << 100000;
        }
    }

    void runDuringWriters() {
        QFETCH(QString, backend);
        QFETCH(QStringList, writers);
        QFETCH(int, runs);
        QFETCH(int, vouchers);
        if (backend == QLatin1String("pg") && !pgtest::available())
            QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");

        qint64 deposted = 0, kept = 0;
        for (int run = 0; run < runs; ++run) {
            QString cs;
            const QStringList session = freshCompany(backend, vouchers, cs);

            Writers others(session, writers, backend == QLatin1String("sqlite"));
            if (!others.ready()) QFAIL(qPrintable(QStringLiteral("the writers did not start: ") + others.stop()));
            QThread::msleep(300);
            const proof::Result r =
                proof::runCli(session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")});
            const QString said = others.stop();
            QVERIFY2(r.status == 0, qPrintable(r.describe() + QStringLiteral("\nwriters: ") + said));

            checkRun(cs, r, run, said, deposted, kept);
            if (QTest::currentTestFailed()) return;
            if (backend == QLatin1String("pg")) pgtest::dropDatabase(cs);
        }
        qInfo("%d runs: %lld vouchers de-posted, %lld kept, the balances right after every run", runs, deposted, kept);
    }

    // Runs and their undo while other clients work: writers during the run,
    // new writers during its repost (posting ones then post vouchers the run
    // de-posted, racing the repost for them). After every run and every
    // repost the balances equal the posted entries; the repost accounts for
    // each voucher of the run once, and without de-posting writers every one
    // it put back is posted with the poster it had before the run.
    void repostDuringWriters_data() {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("writers");
        QTest::addColumn<int>("rounds");
        const QStringList postAndChange{QStringLiteral("post"), QStringLiteral("post"), QStringLiteral("change"),
                                        QStringLiteral("log")};
        const QStringList all{QStringLiteral("depost"), QStringLiteral("post"), QStringLiteral("change"),
                              QStringLiteral("log")};
        QTest::newRow("pg: posting and changing writers") << QStringLiteral("pg") << postAndChange << 6;
        QTest::newRow("pg: all of them") << QStringLiteral("pg") << all << 6;
        QTest::newRow("sqlite: all of them") << QStringLiteral("sqlite") << all << 2;
    }
    void repostDuringWriters() {
        QFETCH(QString, backend);
        QFETCH(QStringList, writers);
        QFETCH(int, rounds);
        if (backend == QLatin1String("pg") && !pgtest::available())
            QSKIP("no PostgreSQL server (GLTOOL_TEST_PG_ADMIN)");
        const bool sqlite = backend == QLatin1String("sqlite");
        const bool deposting = writers.contains(QStringLiteral("depost"));
        const QStringList json{QStringLiteral("--format"), QStringLiteral("json")};
        qint64 back = 0, left = 0;
        for (int round = 0; round < rounds; ++round) {
            QString cs;
            const QStringList session = freshCompany(backend, 3000, cs);
            auto c = host::Connection::open(cs);
            const auto invariant = [&](const char* after, const QString& said) {
                const QStringList broken = ledger::checkInvariant(*c);
                QVERIFY2(broken.isEmpty(),
                         qPrintable(QStringLiteral("round %1, after the %2: %3 (writers: %4)")
                                        .arg(round)
                                        .arg(QLatin1String(after), broken.mid(0, 5).join(QStringLiteral("; ")), said)));
            };

            proof::Result run;
            {
                Writers others(session, writers, sqlite);
                if (!others.ready()) QFAIL(qPrintable(QStringLiteral("the writers did not start: ") + others.stop()));
                run = proof::runCli(session + QStringList{QStringLiteral("unpost"), QStringLiteral("--yes")} + json);
                const QString said = others.stop();
                QVERIFY2(run.status == 0, qPrintable(run.describe() + QStringLiteral("\nwriters: ") + said));
                invariant("run", said);
                if (QTest::currentTestFailed()) return;
            }
            const QJsonObject done = QJsonDocument::fromJson(run.out).object();
            const int runNo = done[QLatin1String("run")].toInt();
            const int deposted = done[QLatin1String("counts")][QLatin1String("dePosted")].toInt();
            QVERIFY2(runNo > 0 && deposted > 0, run.out);

            proof::Result put;
            QString said;
            {
                Writers others(session, writers, sqlite);
                if (!others.ready()) QFAIL(qPrintable(QStringLiteral("the writers did not start: ") + others.stop()));
                put = proof::runCli(session +
                                    QStringList{QStringLiteral("repost"), QStringLiteral("--run"),
                                                QString::number(runNo), QStringLiteral("--yes")} +
                                    json);
                said = others.stop();
            }
            QVERIFY2(put.status == 0, qPrintable(put.describe() + QStringLiteral("\nwriters: ") + said));
            invariant("repost", said);
            if (QTest::currentTestFailed()) return;
            // The writers kept working: each committed operations during the repost.
            static const QRegularExpression stopped(QStringLiteral("done (\\d+) failed"));
            for (auto it = stopped.globalMatch(said); it.hasNext();)
                QVERIFY2(it.next().captured(1).toInt() > 0, qPrintable(said));

            const QJsonObject doc = QJsonDocument::fromJson(put.out).object();
            const QJsonArray reposted = doc[QLatin1String("reposted")].toArray();
            const QJsonArray kept = doc[QLatin1String("kept")].toArray();
            QCOMPARE(reposted.size() + kept.size(), qsizetype(deposted));
            QSet<int> seen;
            for (const QJsonArray& list : {reposted, kept})
                for (const auto& v : list) {
                    const int id = v[QLatin1String("id")].toInt();
                    QVERIFY2(!seen.contains(id), qPrintable(QStringLiteral("voucher %1 listed twice").arg(id)));
                    seen.insert(id);
                }
            if (!deposting)
                for (const auto& v : reposted) {
                    const int id = v[QLatin1String("id")].toInt();
                    QCOMPARE(proof::number(*c, QStringLiteral("SELECT COUNT(*) FROM t_Voucher v JOIN "
                                                              "t_UnpostRunVoucher j ON j.FVoucherID = v.FVoucherID "
                                                              "AND j.FRunID = %1 WHERE v.FVoucherID = %2 AND "
                                                              "v.FPosted = 1 AND v.FPosterID = j.FPosterID")
                                                   .arg(runNo)
                                                   .arg(id)),
                             qint64(1));
                }
            back += reposted.size();
            left += kept.size();
            qInfo("round %d: run %d de-posted %d; the repost put back %d, left %d; writers: %s", round, runNo, deposted,
                  int(reposted.size()), int(kept.size()), qPrintable(said));
            c.reset();
            if (!sqlite) pgtest::dropDatabase(cs);
        }
        qInfo("%d rounds: %lld vouchers put back, %lld left as the writers changed them", rounds, back, left);
    }

private:
    void checkRun(const QString& cs, const proof::Result& r, int run, const QString& said, qint64& deposted,
                  qint64& kept) {
        {
            auto c = host::Connection::open(cs);
            const QStringList broken = ledger::checkInvariant(*c);
            QVERIFY2(broken.isEmpty(), qPrintable(QStringLiteral("run %1: %2 (writers: %3)")
                                                      .arg(run)
                                                      .arg(broken.mid(0, 5).join(QStringLiteral("; ")), said)));

            const int year = int(proof::number(*c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE "
                                                                  "FCategory='GL' AND FKey='CurrentYear'")));
            const int period = int(proof::number(*c, QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE "
                                                                    "FCategory='GL' AND FKey='CurrentPeriod'")));
            QString error;
            int summaryDone = 0;
            const QList<ReportLine> lines = parseReport(r.outText(), year, period, error, summaryDone);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY2(!lines.isEmpty(), qPrintable(r.describe()));

            // Every voucher of the period, by group name and number: its posting now.
            QHash<QString, int> posting;
            {
                auto rows = c->execute(QStringLiteral("SELECT g.FName, v.FNumber, v.FPosted FROM t_Voucher v JOIN "
                                                      "t_VoucherGroup g ON g.FGroupID = v.FGroupID WHERE v.FYear = %1 "
                                                      "AND v.FPeriod = %2 AND v.FAdjust = 0")
                                           .arg(year)
                                           .arg(period),
                                       0);
                for (; !rows->eof(); rows->moveNext())
                    posting.insert(
                        QStringLiteral("%1-%2").arg(rows->value(0).toText().trimmed()).arg(rows->value(1).toInt32()),
                        rows->value(2).toInt32());
                rows->close();
            }
            QSet<QString> seen;
            int done = 0;
            for (const ReportLine& l : lines) {
                const QString key = QStringLiteral("%1-%2").arg(l.group).arg(l.number);
                QVERIFY2(!seen.contains(key), qPrintable(QStringLiteral("run %1: %2 named twice").arg(run).arg(key)));
                seen.insert(key);
                QVERIFY2(posting.contains(key), qPrintable(QStringLiteral("run %1: no voucher %2").arg(run).arg(key)));
                const int posted = posting.value(key);
                QVERIFY2(posted == (l.deposted ? 0 : 1),
                         qPrintable(QStringLiteral("run %1: voucher %2 reported %3 but FPosted = %4")
                                        .arg(run)
                                        .arg(key, l.deposted ? QStringLiteral("de-posted") : QStringLiteral("kept"))
                                        .arg(posted)));
                done += l.deposted ? 1 : 0;
            }
            QCOMPARE(summaryDone, done);
            // The run's own log row counts the same vouchers.
            const QString logged = proof::text(*c, QStringLiteral("SELECT FDescription FROM t_log WHERE "
                                                                  "FFunctionID = 'Gl0407'"));
            QVERIFY2(logged.contains(QStringLiteral("反过账 %1 张").arg(done)), qPrintable(logged));
            deposted += done;
            kept += lines.size() - done;
            qInfo("run %d: %d de-posted, %d kept; writers: %s", run, done, int(lines.size()) - done, qPrintable(said));
        }
    }
};

QTEST_GUILESS_MAIN(TestProofLive)
#include "tst_proof_live.moc"
