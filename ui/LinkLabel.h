#pragma once

#include <QLabel>

// A label that reacts like a link: to a click, and, once it has the focus (it takes part in the
// tab order), to Enter, Return or Space. The focused link shows a focus ring.
class LinkLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LinkLabel(QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
