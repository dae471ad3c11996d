/*
 * Builds one modal login form and runs it once for each attempt. ask() fills the form from the
 * context and the previous attempt, waits in exec(), and copies the fields back into the attempt
 * only on acceptance. companyChanged() follows the company box and decides which fields apply; it
 * reads accounts_ and canChangeServer_, so both must be set before it runs. The rows of the box
 * and accounts_ share one order, so an index into one is used on the other.
 */
#include "ledger/ui/logindialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ledger::ui {

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("LedgerLoginDialog"));
    setModal(true);

    refusal_ = new QLabel(this);
    refusal_->setObjectName(QStringLiteral("refusal"));
    refusal_->setWordWrap(true);
    refusal_->setStyleSheet(QStringLiteral("color: #b00020;"));
    refusal_->setTextFormat(Qt::PlainText);
    // A command it names can be copied from it.
    refusal_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    refusal_->hide();

    company_ = new QComboBox(this);
    company_->setObjectName(QStringLiteral("company"));
    userName_ = new QLineEdit(this);
    userName_->setObjectName(QStringLiteral("userName"));
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("password"));
    password_->setEchoMode(QLineEdit::Password);
    server_ = new QLineEdit(this);
    server_->setObjectName(QStringLiteral("server"));

    auto* form = new QFormLayout;
    form->addRow(tr("&Company:"), company_);
    form->addRow(tr("&User name:"), userName_);
    passwordLabel_ = new QLabel(tr("&Password:"), this);
    passwordLabel_->setBuddy(password_);
    form->addRow(passwordLabel_, password_);
    serverLabel_ = new QLabel(tr("&Server:"), this);
    serverLabel_->setBuddy(server_);
    form->addRow(serverLabel_, server_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->setObjectName(QStringLiteral("buttons"));
    buttons_->button(QDialogButtonBox::Ok)->setText(tr("Log in"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(refusal_);
    layout->addLayout(form);
    layout->addWidget(buttons_);

    connect(company_, &QComboBox::currentIndexChanged, this, &LoginDialog::companyChanged);
    setMinimumWidth(380);
}

// Index -1 (an empty list) counts as no server company: password and server end up disabled and
// empty. For a server company whose server may not be changed, the server field stays enabled but
// read-only, so ask() still reads its value back.
void LoginDialog::companyChanged(int index) {
    const bool valid = index >= 0 && index < accounts_.size();
    const bool server = valid && accounts_[index].isServer();
    password_->setEnabled(server);
    passwordLabel_->setEnabled(server);
    if (!server) password_->clear();
    server_->setText(valid ? accounts_[index].server() : QString());
    server_->setEnabled(server);
    serverLabel_->setEnabled(server);
    server_->setReadOnly(!(server && canChangeServer_));
}

bool LoginDialog::ask(const LoginContext& context, LoginAttempt& attempt) {
    setWindowTitle(context.title.isEmpty() ? tr("Log in") : context.title);
    canChangeServer_ = context.canChangeServer;
    accounts_ = context.accounts;

    {
        // Clearing and refilling change the current index, which would run companyChanged() on a
        // half-filled list.
        const QSignalBlocker block(company_);
        company_->clear();
        for (const catalog::Account& a : accounts_) company_->addItem(a.name, a.id);
    }
    // An account id that is not in the list falls back to the first company.
    int index = 0;
    for (int i = 0; i < accounts_.size(); ++i)
        if (accounts_[i].id == attempt.accountId) index = i;
    company_->setCurrentIndex(accounts_.isEmpty() ? -1 : index);
    // Called directly because setCurrentIndex() emits nothing when the index stays the same:
    // adding the first item already made row 0 current, with signals blocked.
    companyChanged(company_->currentIndex());
    // Must follow companyChanged(), which writes the account's own server into the field and sets
    // the states tested here.
    if (!attempt.server.isEmpty() && server_->isEnabled() && !server_->isReadOnly()) server_->setText(attempt.server);

    userName_->setText(attempt.userName);
    password_->clear();
    refusal_->setText(context.refusal);
    refusal_->setVisible(!context.refusal.isEmpty());
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!accounts_.isEmpty());
    if (userName_->text().isEmpty() || !password_->isEnabled())
        userName_->setFocus();
    else
        password_->setFocus();

    const bool accepted = exec() == QDialog::Accepted;
    if (accepted) {
        const int i = company_->currentIndex();
        attempt.accountId = i >= 0 && i < accounts_.size() ? accounts_[i].id : QString();
        attempt.userName = userName_->text();
        attempt.password = password_->isEnabled() ? password_->text() : QString();
        attempt.server = server_->isEnabled() ? server_->text() : QString();
    }
    // The dialog object outlives this call, so the password is wiped on acceptance and on Cancel
    // alike.
    password_->clear();
    return accepted;
}

LoginPromptFactory loginDialogFactory() {
    return [] { return std::unique_ptr<LoginPrompt>(new LoginDialog); };
}

}  // namespace ledger::ui
