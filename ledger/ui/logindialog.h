#pragma once
// The ledger's login dialog: the companies of the account catalog, the user
// name, and for a server company the password and the server (editable only
// when the login may change it). A refused attempt shows its reason above the
// fields and the dialog stays for another try; Cancel ends the login.

#include "ledger/login.h"

#include <QDialog>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace ledger::ui {

class LoginDialog : public QDialog, public LoginPrompt {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget* parent = nullptr);
    bool ask(const LoginContext& context, LoginAttempt& attempt) override;

private:
    void companyChanged(int index);

    QList<catalog::Account> accounts_;
    bool canChangeServer_ = false;
    QComboBox* company_;
    QLineEdit* userName_;
    QLineEdit* password_;
    QLineEdit* server_;
    QLabel* passwordLabel_;
    QLabel* serverLabel_;
    QLabel* refusal_;
    QDialogButtonBox* buttons_;
};

// The prompt factory that registerWindowedComponents gives LYLogin.clsLogin.
LoginPromptFactory loginDialogFactory();

}  // namespace ledger::ui
