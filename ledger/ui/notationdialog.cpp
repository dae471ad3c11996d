/*
 * Shows a text read-only and lets the user copy or save it. The constructor puts a short text into
 * the view whole; for a longer one it inserts the first piece and queues loadNextPiece(), which
 * requeues itself until loadedTo_ reaches the end of text_. Copying and saving read text_, not the
 * view, so they do not depend on how far loading has come. WindowedNotation::show() creates a
 * dialog for a single call and blocks until it is closed.
 */
#include "ledger/ui/notationdialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace ledger::ui {

NotationDialog::NotationDialog(const QString& caption, const QString& text, bool cut, qsizetype fullLength,
                               QWidget* parent)
    : QDialog(parent), text_(text) {
    setObjectName(QStringLiteral("LedgerNotationDialog"));
    setWindowTitle(caption);
    setModal(true);
    setSizeGripEnabled(true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);

    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("note"));
    note_->setWordWrap(true);
    note_->setTextFormat(Qt::PlainText);
    note_->setStyleSheet(QStringLiteral("color: #b00020;"));
    // %1 is the length before the cut, %2 the length of what was passed in; the note is filled in
    // either case but visible only for a cut text.
    note_->setText(tr("The text has %1 characters; only the first %2 are shown.").arg(fullLength).arg(text.size()));
    note_->setVisible(cut);

    view_ = new QPlainTextEdit(this);
    view_->setObjectName(QStringLiteral("text"));
    view_->setReadOnly(true);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The report lines up in columns: a monospace face. Some platforms (the
    // offscreen one among them) answer the fixed system font with a
    // proportional one; then ask fontconfig for a monospace face by name.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!QFontInfo(mono).fixedPitch()) {
        mono.setFamilies(
            {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"), QStringLiteral("monospace")});
        mono.setStyleHint(QFont::TypeWriter);
        mono.setFixedPitch(true);
    }
    view_->setFont(mono);
    if (text.size() <= PieceSize) {
        view_->setPlainText(text);
        loadedTo_ = text.size();
    } else {
        // No undo history of the pieces; the first goes in now, the rest
        // once the event loop runs.
        view_->document()->setUndoRedoEnabled(false);
        const qsizetype end = pieceEnd(0);
        view_->setPlainText(text.left(end));
        loadedTo_ = end;
        // A zero timer fires only when control returns to an event loop, here the one exec()
        // starts. With this dialog as its context, a pending call is dropped when the dialog is
        // destroyed.
        QTimer::singleShot(0, this, &NotationDialog::loadNextPiece);
    }

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* copyButton = buttons->addButton(tr("&Copy"), QDialogButtonBox::ActionRole);
    copyButton->setObjectName(QStringLiteral("copy"));
    QPushButton* saveButton = buttons->addButton(tr("&Save as…"), QDialogButtonBox::ActionRole);
    saveButton->setObjectName(QStringLiteral("saveAs"));
    QPushButton* closeButton = buttons->addButton(QDialogButtonBox::Close);
    closeButton->setObjectName(QStringLiteral("close"));
    closeButton->setDefault(true);
    connect(copyButton, &QPushButton::clicked, this, &NotationDialog::copy);
    connect(saveButton, &QPushButton::clicked, this, &NotationDialog::saveAs);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::accept);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note_);
    layout->addWidget(view_, 1);
    layout->addWidget(buttons);
    resize(760, 520);
}

// The search for a line end starts PieceSize characters on, so a piece can be longer than
// PieceSize. From 0, with PieceSize 65536 and the next line feed at 65600, the piece ends at
// 65601. With no further line feed the whole rest is one piece.
qsizetype NotationDialog::pieceEnd(qsizetype from) const {
    qsizetype end = from + PieceSize;
    if (end >= text_.size()) return text_.size();
    // After the next line end, so that a "\r\n" stays whole.
    const qsizetype lineEnd = text_.indexOf(QLatin1Char('\n'), end);
    return lineEnd < 0 ? text_.size() : lineEnd + 1;
}

// loaded() is emitted only here, after an insertion; a text the constructor placed whole never
// emits it, so callers must test isLoaded() before waiting for the signal.
void NotationDialog::loadNextPiece() {
    if (isLoaded()) return;
    const qsizetype end = pieceEnd(loadedTo_);
    QTextCursor at(view_->document());
    at.movePosition(QTextCursor::End);
    at.insertText(QStringView(text_).mid(loadedTo_, end - loadedTo_).toString());
    loadedTo_ = end;
    if (isLoaded()) {
        emit loaded();
        return;
    }
    // On the next turn of the event loop: what waits (painting, input) goes first.
    QTimer::singleShot(0, this, &NotationDialog::loadNextPiece);
}

void NotationDialog::copy() { QGuiApplication::clipboard()->setText(text_); }

// QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed open
// or a short write leaves an existing file as it was. The size is compared in UTF-8 bytes, not
// characters.
bool NotationDialog::saveTo(const QString& path, QString* error) const {
    QSaveFile f(path);
    const QByteArray bytes = text_.toUtf8();
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        if (error) *error = f.errorString();
        return false;
    }
    return true;
}

void NotationDialog::saveAs() {
    QFileDialog dialog(this, tr("Save as"), QString(), tr("Text files (*.txt);;All files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog writes the dates in the system locale's short form; its
    // date column is made wide enough for one.
    if (auto* files = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        // Two-digit day, month and hour make the sample about as long as a short date gets.
        const QString sample =
            QLocale::system().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat);
        const int width = files->fontMetrics().horizontalAdvance(sample) + files->fontMetrics().averageCharWidth() * 4;
        // Column 3 holds the dates. The dialog grows by what the column gains, so the other
        // columns keep their room: if the column goes from 100 to 160 pixels, the dialog becomes
        // 60 wider than its size hint.
        if (files->header()->count() > 3 && files->header()->sectionSize(3) < width) {
            dialog.resize(dialog.sizeHint().width() + width - files->header()->sectionSize(3),
                          dialog.sizeHint().height());
            files->header()->resizeSection(3, width);
        }
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty()) return;
    QString error;
    if (!saveTo(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("The text could not be saved to %1: %2").arg(path, error));
}

void WindowedNotation::show(const QString& caption, const QString& text, bool cut, qsizetype fullLength) {
    NotationDialog dialog(caption, text, cut, fullLength, QApplication::activeWindow());
    dialog.exec();
}

}  // namespace ledger::ui
