#include "ledger/ui/messageservice.h"

#include <QApplication>
#include <QMessageBox>

namespace ledger::ui {

namespace {
QString title() {
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("gltool") : name;
}
}  // namespace

bool WindowedMessageService::AskQuestion(const QString& question, host::Variant& /*flag*/) {
    QMessageBox box(QMessageBox::Question, title(), question, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("LedgerQuestion"));
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void WindowedMessageService::ShowInfo(const QString& text) {
    QMessageBox box(QMessageBox::Information, title(), text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("LedgerInfo"));
    box.exec();
}

void WindowedMessageService::ShowError(const host::Failure& failure, const std::vector<host::Variant>& /*extra*/) {
    const QString text = QCoreApplication::translate("ledger::ui::WindowedMessageService", "Error %1: %2")
                             .arg(failure.number)
                             .arg(failure.description);
    QMessageBox box(QMessageBox::Critical, title(), text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("LedgerError"));
    if (!failure.source.isEmpty()) box.setInformativeText(failure.source);
    box.exec();
}

}  // namespace ledger::ui
