#pragma once
// Drives modal windows from the test: a list of steps, each waiting for the
// active modal window it expects and acting on it. A timer finds them and
// they run as queued calls, so they also run inside the modal loops that
// earlier steps open.

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

namespace logtest {

class ModalDriver : public QObject {
public:
    using Match = std::function<bool(QWidget*)>;
    using Act = std::function<void(QWidget*)>;

    ModalDriver() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    }

    ModalDriver& then(Match match, Act act, QString what) {
        steps_.push_back({std::move(match), std::move(act), std::move(what)});
        return *this;
    }
    // Waits for a message box with `text` and presses `button` in it.
    ModalDriver& answer(const QString& text, QMessageBox::StandardButton button, QString* seenTitle = nullptr,
                        QMessageBox::Icon* seenIcon = nullptr, QMessageBox::StandardButtons* seenButtons = nullptr) {
        return then(
            [text](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                return box && box->text() == text;
            },
            [=](QWidget* w) {
                auto* box = static_cast<QMessageBox*>(w);
                if (seenTitle) *seenTitle = box->windowTitle();
                if (seenIcon) *seenIcon = box->icon();
                if (seenButtons) *seenButtons = box->standardButtons();
                box->button(button)->click();
            },
            QStringLiteral("message box: ") + text);
    }

    void start() {
        clock_.start();
        timer_.start();
    }
    bool done() const { return steps_.empty(); }
    // What the driver was still waiting for when it gave up (empty: nothing).
    QString missed() const { return missed_; }

private:
    struct Step {
        Match match;
        Act act;
        QString what;
    };
    void tick() {
        if (steps_.empty()) {
            timer_.stop();
            return;
        }
        QWidget* w = QApplication::activeModalWidget();
        if (w && steps_.front().match(w)) {
            Step s = std::move(steps_.front());
            steps_.pop_front();
            clock_.restart();
            // Acted on from a queued call, not from inside the timer event:
            // Qt does not deliver a timer again while its event is running,
            // and the act may open a modal loop that needs further ticks.
            QPointer<QWidget> target(w);
            QMetaObject::invokeMethod(
                this,
                [target, act = std::move(s.act)] {
                    if (target) act(target);
                },
                Qt::QueuedConnection);
            return;
        }
        if (clock_.elapsed() > 5000) {  // give up: close what is open so the test does not hang
            missed_ = steps_.front().what;
            steps_.clear();
            timer_.stop();
            while (QWidget* m = QApplication::activeModalWidget()) {
                m->close();
                if (QApplication::activeModalWidget() == m) break;
            }
        }
    }
    QTimer timer_;
    QElapsedTimer clock_;
    std::deque<Step> steps_;
    QString missed_;
};

}  // namespace logtest
