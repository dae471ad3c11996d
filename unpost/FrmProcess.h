#pragma once
// The progress window of the de-posting run: a small untitled window centred
// on the tools window, with a looping animation and one line of text. It
// starts the run on its first activation and unloads itself when the run
// returns.

#include "host/twips.h"
#include "unpost/UnpostRun.h"

#include <QDialog>
#include <QImage>
#include <QList>
#include <exception>
#include <memory>

class QLabel;
class QMovie;

namespace host {
class WorkerThread;
}

// The window's image list: one icon, stored at 48, 32 and 16 pixels square,
// each in 256 colours and in 32-bit colour.
struct ImageList {
    QList<QImage> images;
};

class frmProcess : public QDialog, public unpost::UnpostRunView {
    Q_OBJECT
public:
    // Sizes at the design's 96 dots per inch.
    static constexpr int ClientWidth = host::twipsToPixels(5505);   // 367
    static constexpr int ClientHeight = host::twipsToPixels(1425);  // 95

    explicit frmProcess(QWidget* owner = nullptr);
    ~frmProcess() override;

    // Set by the opener before the window is shown: the adjusting period's vouchers.
    bool m_bAdjustVoucher = false;

    QLabel* lblToolDesc = nullptr;
    QLabel* aniBook = nullptr;
    ImageList ImageList1;

    // The clip played by aniBook: LYBook.ANI in the program's folder, or in
    // ../share/gltool beside it when the program folder has none (installed).
    static QString clipPath();
    // The movie aniBook plays; null when the clip could not be opened.
    QMovie* clip() const { return clip_; }
    // True once the first activation has started the run.
    bool runStarted() const { return runStarted_; }
    // A failure the run could not show (its message component failed); the
    // opener passes it on once the window is closed.
    std::exception_ptr pendingFailure() const { return pendingFailure_; }

    void RunUnpostAll();

    // unpost::UnpostRunView
    void setToolDescCaption(const QString& caption) override;
    void hideWindow() override;
    // The run's database work goes to the window's worker thread (one for the
    // run); meanwhile the window keeps painting and the clip keeps playing,
    // and no user input is taken.
    void runWork(const std::function<void()>& work) override;
    // The worker thread of the run; null before the first work.

    // For tests: the folder the clip is taken from instead of the program's folder.
    static void setClipFolderForTesting(const QString& folder);

public slots:
    void done(int result) override;

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void loadClip();
    void centreOnOwner();
    void onActivate();

    QMovie* clip_ = nullptr;
    bool runStarted_ = false;
    bool unloaded_ = false;
    std::exception_ptr pendingFailure_;
    std::unique_ptr<host::WorkerThread> worker_;
};

namespace unpost {

// The check box chkUnPostAdjust as the run reads it: anything but unticked
// (greyed included) means the adjusting period.
bool adjustVoucherFromCheckState(Qt::CheckState state);

// The click of the tools window's CmdUnPostAll: a new progress window for one
// run, centred on `toolsWindow`, shown modally; returns when it has unloaded.
// Nothing on the tools window changes. A failure the run could not show passes
// on from here.
void runFromToolsWindow(QWidget* toolsWindow, bool adjustVoucher);

}  // namespace unpost
