/*
 * Runs a callback once after a window's first paint, by way of an event filter that removes
 * itself. The filter object is a child of the window, so a window destroyed unpainted takes it
 * along and the callback never runs.
 */
#include "platform/FirstPaint.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaintWatch : public QObject
{
public:
    FirstPaintWatch(QWidget* window, std::function<void()> callback)
        : QObject(window), m_window(window), m_callback(std::move(callback))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // The paint itself comes first: the call is queued behind it.
            QTimer::singleShot(0, m_window, std::move(m_callback));
            // Later events no longer pass through here; deletion is deferred because this object's
            // own method is still running.
            m_window->removeEventFilter(this);
            deleteLater();
        }
        // False lets the event go on to the window, so the paint is watched but not swallowed.
        return false;
    }

private:
    QWidget* const m_window;
    std::function<void()> m_callback;
    bool m_seen = false;
};

} // namespace

namespace FirstPaint {

void then(QWidget* window, std::function<void()> callback)
{
    new FirstPaintWatch(window, std::move(callback)); // a child of the window
}

} // namespace FirstPaint
