#pragma once
// LYNotation.Notation in a window: a modal, resizable dialog showing the text
// in a read-only monospace view, with Copy and Save as... (a UTF-8 text file).
// A text cut at MaxBuf carries a visible note saying so.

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

private:
    void copy();
    void saveAs();

    QString text_;
    QPlainTextEdit* view_;
    QLabel* note_;
};

class WindowedNotation : public Notation {
protected:
    void show(const QString& caption, const QString& text, bool cut, qsizetype fullLength) override;
};

}  // namespace ledger::ui
