/*
 * Watches for message boxes with a repeating timer, records what each one shows and clicks a
 * button on it. The timer goes on firing inside the event loop of a box that blocks its caller,
 * which is why the code under test can run unchanged. A property on the box marks it while its
 * click is pending, so later polls leave it alone.
 */
#include "tests/support/ModalAnswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTextDocument>

ModalAnswerer::ModalAnswerer(QList<QMessageBox::StandardButton> answers, QObject* parent)
    : QObject(parent), m_answers(std::move(answers))
{
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start(20);
}

QStringList ModalAnswerer::texts() const
{
    QStringList result;
    for (const Seen& s : m_seen)
        result << s.text;
    return result;
}

void ModalAnswerer::poll()
{
    int open = 0;
    // Counts all visible boxes, not just the active one, so that one hidden behind another is
    // noticed.
    for (QWidget* w : QApplication::topLevelWidgets())
        open += qobject_cast<QMessageBox*>(w) && w->isVisible() ? 1 : 0;
    m_mostOpenAtOnce = std::max(m_mostOpenAtOnce, open);

    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("tqcnAnswered").toBool())
        return;
    box->setProperty("tqcnAnswered", true);

    // With AutoText Qt decides by the content, so the same test is applied here.
    const bool richText = box->textFormat() == Qt::RichText ||
                          (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
    Seen seen{box->windowTitle(), box->text(), box->icon(), box->standardButtons(), {}, richText};
    for (QAbstractButton* b : box->buttons())
        seen.buttonTexts << b->text();
    m_seen << seen;

    const QMessageBox::StandardButton answer = m_answers.isEmpty() ? QMessageBox::Ok : m_answers.takeFirst();
    QAbstractButton* button = box->button(answer);
    // A box without the wanted button gets its first one. With no buttons at all this is null, and
    // the guard below skips the click.
    if (!button)
        button = box->buttons().value(0);
    // Click after this poll returns, so the box's own event loop handles it like a user's click.
    QPointer<QAbstractButton> guard(button);
    QPointer<QMessageBox> shown(box);
    // With box as context the call is dropped if the box is destroyed first. The click itself may
    // also destroy it, so shown is checked again afterwards.
    QTimer::singleShot(m_answerDelayMs, box, [guard, shown] {
        if (guard)
            guard->click();
        // A box that is shown again after this answer (one that stays until OK) is answered again.
        if (shown)
            shown->setProperty("tqcnAnswered", false);
    });
}
