#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

// Answers real message boxes as a user would: while it lives, every message box that becomes
// the active modal widget is recorded and answered with the next button from the queue
// (Ok once the queue is empty).
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QStringList buttonTexts;
        // Whether the box renders its text as markup (so that tags in it become links and
        // formatting) rather than showing it as it is.
        bool richText = false;
    };

    explicit ModalAnswerer(QList<QMessageBox::StandardButton> answers = {}, QObject* parent = nullptr);

    const QList<Seen>& seen() const { return m_seen; }
    QStringList texts() const;
    // The most message boxes seen open at the same time: 1 unless one opened over another.
    int mostOpenAtOnce() const { return m_mostOpenAtOnce; }

    // Keeps each box open this long before answering, as a user who reads slowly would; what
    // the program does meanwhile shows whether it really waits for the answer.
    void setAnswerDelay(int ms) { m_answerDelayMs = ms; }

private:
    void poll();

    QList<QMessageBox::StandardButton> m_answers;
    QList<Seen> m_seen;
    QTimer m_timer;
    int m_answerDelayMs = 0;
    int m_mostOpenAtOnce = 0;
};
