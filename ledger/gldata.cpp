/*
 * Answers for the ledger's current year and period and for its voucher groups through dispatch
 * objects. GLData opens a shared connection on the first property read that needs one and passes
 * it on: SystemProfile keeps it and queries on each call, while VoucherGroupSet is filled at once
 * and holds plain values. The year and period are both read by profileNumber(), which raises
 * instead of returning a default.
 */
#include "ledger/gldata.h"

#include "host/connectionpool.h"
#include "host/failure.h"
#include "host/statement.h"
#include "ledger/schema.h"
#include "ledger/session.h"

#include <QVariant>

namespace ledger {

namespace {

const QString kSource = QStringLiteral("WQPGLView.GLData");
constexpr int32_t kNoProfile = -2147220980;

// ok starts false, so a missing row, an empty value and text that is no number all end in the same
// raise. Blanks around the digits are trimmed first.
int32_t profileNumber(host::Connection& c, const QString& key) {
    host::Statement q(c, kSource);
    q.prepare(QStringLiteral("SELECT FValue FROM t_SystemProfile WHERE FCategory = 'GL' AND FKey = ?"));
    q.bind(key);
    q.execute();
    bool ok = false;
    int32_t v = 0;
    if (q.next()) v = q.value(0).toString().trimmed().toInt(&ok);
    if (!ok) host::raise(kNoProfile, kSource, QStringLiteral("The ledger's %1 is not set.").arg(key));
    return v;
}

class SystemProfile : public host::Dispatch {
public:
    // Holds its own reference to the connection, so the object keeps working after the GLData that
    // made it is gone.
    explicit SystemProfile(host::ConnectionRef c) : c_(std::move(c)) {
        addMethod(QStringLiteral("GLGetCurrentYear"), [this](host::Args& a) {
            host::checkArgCount(a, 0, 0);
            return host::Variant(currentYear(*c_));
        });
        addMethod(QStringLiteral("GLGetCurrentPeriod"), [this](host::Args& a) {
            host::checkArgCount(a, 0, 0);
            return host::Variant(currentPeriod(*c_));
        });
    }
    QString className() const override { return QStringLiteral("SystemProfile"); }

private:
    host::ConnectionRef c_;
};

class VoucherGroup : public host::Dispatch {
public:
    // The fields are registered by the address of the members, so those must stay in place while
    // the object lives.
    VoucherGroup(int32_t id, const QString& name) : id_(id), name_(name) {
        addField(QStringLiteral("VoucherGroupID"), &id_, false);
        addField(QStringLiteral("Name"), &name_, false);
    }
    QString className() const override { return QStringLiteral("VoucherGroup"); }

private:
    host::Variant id_;
    host::Variant name_;
};

class VoucherGroupSet : public host::Dispatch {
public:
    explicit VoucherGroupSet(std::vector<host::Variant> items) : items_(std::move(items)) {
        addProperty(QStringLiteral("Count"), [this](host::Args&) { return host::Variant(int32_t(items_.size())); });
        addMethod(QStringLiteral("Item"), [this](host::Args& a) {
            host::checkArgCount(a, 1, 1);
            const int32_t i = a[0].value().toInt32();  // 1-based, as collections count
            // With 3 groups the indexes 1 to 3 pass and 3 reads items_[2]; 0 and 4 raise. An empty
            // set refuses every index.
            if (i < 1 || i > int32_t(items_.size()))
                host::raise(host::fail::SubscriptOutOfRange, kSource, QStringLiteral("Subscript out of range"));
            return items_[std::size_t(i - 1)];
        });
    }
    std::vector<host::Variant> elements() override { return items_; }
    QString className() const override { return QStringLiteral("VoucherGroupSet"); }

private:
    std::vector<host::Variant> items_;
};

}  // namespace

int32_t currentYear(host::Connection& c) { return profileNumber(c, QStringLiteral("CurrentYear")); }
int32_t currentPeriod(host::Connection& c) { return profileNumber(c, QStringLiteral("CurrentPeriod")); }

// The published session is read once, at the first use; a session published later does not move
// this object to another company.
host::ConnectionRef GLData::connection() {
    if (!connection_) {
        const Session s = publishedSession();
        connection_ = host::openShared(s.connectionString);
    }
    return connection_;
}

GLData::GLData() {
    addProperty(QStringLiteral("SystemProfile"), [this](host::Args& a) {
        host::checkArgCount(a, 0, 0);
        return host::Variant(std::make_shared<SystemProfile>(connection()));
    });
    addProperty(QStringLiteral("VoucherGroupSet"), [this](host::Args& a) {
        host::checkArgCount(a, 0, 0);
        const host::ConnectionRef c = connection();
        host::Statement q(*c, kSource);
        // The order by id fixes which group Item(1), Item(2) and so on return.
        q.execute(QStringLiteral("SELECT FGroupID, FName FROM t_VoucherGroup ORDER BY FGroupID"));
        std::vector<host::Variant> items;
        while (q.next()) items.emplace_back(std::make_shared<VoucherGroup>(q.value(0).toInt(), q.value(1).toString()));
        return host::Variant(std::make_shared<VoucherGroupSet>(std::move(items)));
    });
}

}  // namespace ledger
