#pragma once
// Drives modal windows offscreen: each action runs once on the next modal
// window that is shown. Actions press buttons through queued calls, so that a
// window that opens another modal one does so after the action has returned.
// A modal window left waiting with no action for it is closed after a while
// and the test fails.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <functional>

class Driver : public QObject {
public:
    using Action = std::function<void(QWidget*)>;

    Driver() {
        qApp->installEventFilter(this);
        connect(&timer_, &QTimer::timeout, this, &Driver::tick);
        timer_.start(10);
        idle_.start();
    }
    ~Driver() override { qApp->removeEventFilter(this); }

    Driver& then(Action a) {
        actions_.append(std::move(a));
        return *this;
    }
    bool finished() const { return actions_.isEmpty() && !stuck_; }
    bool stuck() const { return stuck_; }

    static void press(QAbstractButton* b) {
        if (b) QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!o->isWidgetType()) return false;
        auto* w = static_cast<QWidget*>(o);
        if (e->type() == QEvent::Show && w->isWindow()) fresh_.insert(w);
        if (e->type() == QEvent::Hide || e->type() == QEvent::Destroy) fresh_.remove(w);
        return false;
    }

private:
    void tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) {
            idle_.restart();
            return;
        }
        if (fresh_.contains(w) && !actions_.isEmpty()) {
            fresh_.remove(w);
            idle_.restart();
            Action a = actions_.takeFirst();
            a(w);
            return;
        }
        if (idle_.elapsed() > 8000) {
            stuck_ = true;
            idle_.restart();
            w->close();
        }
    }

    QTimer timer_;
    QElapsedTimer idle_;
    QList<Action> actions_;
    QSet<QWidget*> fresh_;
    bool stuck_ = false;
};
