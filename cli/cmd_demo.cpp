#include "cli/cmd_demo.h"

#include "cli/cli.h"
#include "cli/output.h"
#include "host/connectionpool.h"
#include "host/database.h"
#include "host/failure.h"
#include "ledger/catalog.h"
#include "ledger/demo.h"
#include "ledger/schema.h"
#include "ledger/session.h"
#include "login/Application.h"

#include <QDir>
#include <QFileInfo>

namespace cli {

namespace {

ledger::DemoOptions demoOptions(const DemoOptions& options) {
    ledger::DemoOptions o;
    if (options.vouchers) o.vouchers = *options.vouchers;
    if (options.seed) o.seed = *options.seed;
    return o;
}

// What a new demo company holds, as `key: value` lines.
void writeDemoSummary(const QString& company, const ledger::DemoSummary& s) {
    writeOut(line(QStringLiteral("company"), company) + line(QStringLiteral("year"), s.year) +
             line(QStringLiteral("period"), s.period) + line(QStringLiteral("vouchers"), s.vouchers) +
             line(QStringLiteral("posted"), s.currentPosted) +
             line(QStringLiteral("posted-written-off"), s.currentWrittenOff) +
             line(QStringLiteral("posted-adjusting"), s.adjustPosted) +
             line(QStringLiteral("posted-adjusting-written-off"), s.adjustWrittenOff) +
             line(QStringLiteral("log-entries"), s.logEntries));
}

}  // namespace

int runDemo(const DemoOptions& options) {
    if (QFileInfo::exists(options.path) || QFileInfo(options.path).isSymLink())
        host::raise(BadFileName, kSource,
                    QStringLiteral("%1 exists already; demo makes a new company file only").arg(options.path));
    const QFileInfo file(options.path);
    const QString connection = ledger::sqliteConnectionString(file.absoluteFilePath());
    if (options.registerInCatalog) {
        // A catalog that cannot be read or written fails before anything is
        // made, and so does a name it lists for another company: that entry is
        // the user's.
        ledger::catalog::checkWritable();
        const std::optional<ledger::catalog::Account> listed = ledger::catalog::find(file.completeBaseName());
        if (listed && listed->connectionString != connection)
            host::raise(BadFileName, kSource,
                        QStringLiteral("the account catalog %1 lists another company as \"%2\" already; nothing was "
                                       "made. The catalog names a company after its file without the extension: "
                                       "choose another file name, e.g. %3")
                            .arg(ledger::catalog::path(), file.completeBaseName(),
                                 file.dir().filePath(file.completeBaseName() + QStringLiteral("-2.") + file.suffix())));
    }
    const ledger::DemoSummary s = ledger::createDemoCompany(options.path, demoOptions(options));
    if (options.registerInCatalog)
        ledger::catalog::addAccount(file.completeBaseName(),
                                    QStringLiteral("演示公司 (%1)").arg(file.completeBaseName()), connection);
    output::markJobDone();
    writeDemoSummary(file.absoluteFilePath(), s);
    return ExitDone;
}

int runSessionDemo(const DemoOptions& options) {
    const ledger::Session session = ledger::parsePropsString(Application::g_strPropsString());
    ledger::DemoOptions o = demoOptions(options);
    if (!session.userName.trimmed().isEmpty()) o.adminUser = session.userName.trimmed();
    auto c = host::openShared(Application::g_strConnString());
    const ledger::DemoSummary s = ledger::fillEmptyDatabase(*c, o);
    output::markJobDone();
    writeDemoSummary(session.acctName, s);
    return ExitDone;
}

}  // namespace cli
