#pragma once
// LYNotation.Notation in a window: a modal, resizable dialog showing the text
// in a read-only monospace view, with Copy and Save as... (a UTF-8 text file).
// A text cut at MaxBuf carries a visible note saying so.
//
// A long text (a report of hundreds of thousands of lines) goes into the view
// in pieces, one piece per turn of the event loop once the dialog is up, so
// the dialog and the windows under it paint at once and keep painting; Copy
// and Save as take the whole text at any time.

#include "ledger/consoleforms.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;

namespace ledger::ui {

class NotationDialog : public QDialog {
    Q_OBJECT
public:
    NotationDialog(const QString& caption, const QString& text, bool cut, qsizetype fullLength,
                   QWidget* parent = nullptr);
    // Writes the shown text to `path` as UTF-8; false (with `error` set) when it cannot.
    bool saveTo(const QString& path, QString* error = nullptr) const;
    // True once the whole text is in the view.
    bool isLoaded() const { return loadedTo_ >= text_.size(); }

    // Texts up to this many characters go into the view at once; longer ones
    // in pieces of about this size, each ending at a line end.
    static constexpr qsizetype PieceSize = 64 * 1024;

signals:
    // The whole text is in the view.
    void loaded();

private:
    void copy();
    void saveAs();
    void loadNextPiece();
    qsizetype pieceEnd(qsizetype from) const;

    QString text_;
    qsizetype loadedTo_ = 0;
    QPlainTextEdit* view_;
    QLabel* note_;
};

class WindowedNotation : public Notation {
protected:
    void show(const QString& caption, const QString& text, bool cut, qsizetype fullLength) override;
};

}  // namespace ledger::ui
