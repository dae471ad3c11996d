#include "unpost/FrmProcess.h"

#include "host/datafiles.h"
#include "host/process.h"
#include "host/worker.h"

#include <qdrawutil.h>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QScreen>
#include <memory>

namespace {

QString& clipFolderOverride() {
    static QString folder;
    return folder;
}

// The window's icon: a closed ledger book, drawn for each stored size.
QImage drawBookIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, size >= 32);
    const qreal s = size / 16.0;
    p.setPen(QPen(QColor(0x20, 0x30, 0x60), s * 0.6));
    p.setBrush(QColor(0x30, 0x60, 0xb0));
    p.drawRect(QRectF(3 * s, 1.5 * s, 10 * s, 13 * s));
    p.setBrush(QColor(0xf4, 0xf0, 0xe0));
    p.drawRect(QRectF(11 * s, 2.5 * s, 2 * s, 11 * s));
    p.setPen(QPen(QColor(0xe0, 0xc0, 0x40), s * 0.8));
    p.drawLine(QPointF(5.5 * s, 5 * s), QPointF(9.5 * s, 5 * s));
    p.drawLine(QPointF(5.5 * s, 7 * s), QPointF(9.5 * s, 7 * s));
    return image;
}

// The window keeps the design's pixels whatever the screen.
constexpr int px(int twips) { return host::twipsToPixels(twips); }

}  // namespace

frmProcess::frmProcess(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint) {
    // No caption, no control menu, no icon, not resizable.
    setWindowTitle(QString());
    setFixedSize(ClientWidth, ClientHeight);
    setSizeGripEnabled(false);

    lblToolDesc = new QLabel(QStringLiteral("正在处理数据,请稍候..."), this);
    lblToolDesc->setObjectName(QStringLiteral("lblToolDesc"));
    lblToolDesc->setGeometry(px(0), px(615), px(5595), px(195));  // past the right edge
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(9);
    font.setWeight(QFont::Normal);
    lblToolDesc->setFont(font);
    lblToolDesc->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    aniBook = new QLabel(this);
    aniBook->setObjectName(QStringLiteral("aniBook"));
    aniBook->setGeometry(px(120), px(360), px(705), px(675));
    aniBook->setAlignment(Qt::AlignCenter);

    for (int size : {48, 32, 16}) {
        const QImage full = drawBookIcon(size);
        ImageList1.images.append(full.convertToFormat(QImage::Format_Indexed8));
        ImageList1.images.append(full);
    }

    // The load handler: open the clip and let it play; a clip that cannot be
    // opened leaves the control empty.
    loadClip();
    centreOnOwner();
}

frmProcess::~frmProcess() = default;

QString frmProcess::clipPath() {
    // The program's own folder first, then the installed share/gltool beside it.
    if (clipFolderOverride().isEmpty()) return host::process::dataFile(QStringLiteral("LYBook.ANI"));
    QString folder = clipFolderOverride();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return folder + QStringLiteral("LYBook.ANI");
}

void frmProcess::setClipFolderForTesting(const QString& folder) { clipFolderOverride() = folder; }

void frmProcess::loadClip() {
    auto movie = std::make_unique<QMovie>(clipPath(), QByteArray("gif"));
    if (!movie->isValid()) return;
    movie->setParent(this);
    clip_ = movie.release();
    aniBook->setMovie(clip_);
    clip_->start();  // auto-play: the clip loops while the window is shown
}

void frmProcess::centreOnOwner() {
    QRect area;
    if (QWidget* owner = parentWidget())
        area = owner->window()->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    else
        return;
    move(area.center() - QPoint(width() / 2, height() / 2));
}

void frmProcess::setToolDescCaption(const QString& caption) { lblToolDesc->setText(caption); }

void frmProcess::hideWindow() { hide(); }

void frmProcess::runWork(const std::function<void()>& work) {
    if (!worker_) worker_ = std::make_unique<host::WorkerThread>();
    worker_->run(work);
}

void frmProcess::RunUnpostAll() { unpost::RunUnpostAll(m_bAdjustVoucher, *this); }

void frmProcess::onActivate() {
    // Let the waiting messages, the window's first painting among them, through once.
    QCoreApplication::processEvents();
    try {
        RunUnpostAll();
    } catch (...) {
        pendingFailure_ = std::current_exception();
    }
    done(QDialog::Accepted);
}

bool frmProcess::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::WindowActivate:
        if (!runStarted_ && !unloaded_) {
            // One window, one run: later activations (after a dialog of the run
            // has closed) start nothing.
            const bool handled = QDialog::event(e);
            runStarted_ = true;
            onActivate();
            return handled;
        }
        break;
    case QEvent::KeyPress:
        // No cancel button: Escape does not close the window under the run.
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
            e->accept();
            return true;
        }
        break;
    case QEvent::Close:
        // The window goes when its run has returned, not before.
        if (!unloaded_) {
            e->ignore();
            return true;
        }
        break;
    default: break;
    }
    return QDialog::event(e);
}

void frmProcess::showEvent(QShowEvent* e) {
    centreOnOwner();
    QDialog::showEvent(e);
    activateWindow();
}

void frmProcess::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    QPainter p(this);
    qDrawWinPanel(&p, rect(), palette(), false);  // the fixed dialog border
}

void frmProcess::done(int result) {
    if (!unloaded_) {
        // The unload handler: auto-play off, animation stopped, control hidden.
        unloaded_ = true;
        if (clip_) clip_->stop();
        aniBook->hide();
    }
    QDialog::done(result);
}

namespace unpost {

bool adjustVoucherFromCheckState(Qt::CheckState state) { return state != Qt::Unchecked; }

void runFromToolsWindow(QWidget* toolsWindow, bool adjustVoucher) {
    auto window = std::make_unique<frmProcess>(toolsWindow);
    window->m_bAdjustVoucher = adjustVoucher;
    window->exec();
    const std::exception_ptr failure = window->pendingFailure();
    window.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace unpost
