#include "ledger/ui/messageservice.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>

namespace ledger::ui {

namespace {
QString title() {
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("gltool") : name;
}

// A box over a frameless panel (a progress window: no title bar, a clip and a
// line of text) would hide what the panel shows, leaving only its empty edge
// in view. The box stands just above the panel instead, or below it when the
// screen has no room above.
void keepPanelInView(QMessageBox& box) {
    QWidget* panel = box.parentWidget() ? box.parentWidget()->window() : nullptr;
    if (!panel || !panel->isVisible() || !(panel->windowFlags() & Qt::FramelessWindowHint)) return;
    const QScreen* screen = panel->screen();
    if (!screen) return;
    box.ensurePolished();
    const QSize size = box.sizeHint();
    // The window manager's frame: as the panel's owner has it, if it has one.
    QWidget* owner = panel->parentWidget() ? panel->parentWidget()->window() : nullptr;
    const int frame = owner ? std::max(0, owner->frameGeometry().height() - owner->height()) : 0;
    const int side = owner ? std::max(0, owner->frameGeometry().width() - owner->width()) : 0;
    const QRect area = screen->availableGeometry();
    const QRect at = panel->frameGeometry();
    constexpr int gap = 8;
    const int whole = size.height() + frame;
    int y = at.top() - gap - whole;
    if (y < area.top()) y = at.bottom() + 1 + gap;
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - whole));
    int x = at.center().x() - (size.width() + side) / 2;
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width() - side));
    box.move(x, y);
}

int run(QMessageBox& box) {
    keepPanelInView(box);
    return box.exec();
}
}  // namespace

bool WindowedMessageService::AskQuestion(const QString& question, host::Variant& /*flag*/) {
    QMessageBox box(QMessageBox::Question, title(), question, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("LedgerQuestion"));
    box.setDefaultButton(QMessageBox::Yes);
    return run(box) == QMessageBox::Yes;
}

void WindowedMessageService::ShowInfo(const QString& text) {
    QMessageBox box(QMessageBox::Information, title(), text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("LedgerInfo"));
    run(box);
}

void WindowedMessageService::ShowError(const host::Failure& failure, const std::vector<host::Variant>& /*extra*/) {
    const QString text = QCoreApplication::translate("ledger::ui::WindowedMessageService", "Error %1: %2")
                             .arg(failure.number)
                             .arg(failure.description);
    QMessageBox box(QMessageBox::Critical, title(), text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("LedgerError"));
    if (!failure.source.isEmpty()) box.setInformativeText(failure.source);
    run(box);
}

}  // namespace ledger::ui
