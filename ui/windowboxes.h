// The window's own message boxes: the refusals, failures and confirmations of
// the row actions. They all go through here, so a test can answer them in
// place of a person.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

struct WindowBox {
    QMessageBox::Icon icon = QMessageBox::Warning;
    QString caption;
    QString text;
    // A confirmation: the text of the button that goes ahead. Empty for a
    // box that only tells something and has an OK button.
    QString acceptText;
};

// The box over pParent, not shown yet; the caller owns it. A confirmation
// has the button acceptText and "取消", which is the default.
QMessageBox* MakeWindowBox(QWidget* pParent, const WindowBox& box);

// Shows the box and waits until it is closed. True when the person went
// ahead (a box without acceptText: when it was closed).
bool ShowWindowBox(QWidget* pParent, const WindowBox& box);

namespace windowboxes::testing {

// Replaces every window box with a call of the answerer, which says whether
// the person went ahead. An empty function shows real boxes again.
using Answerer = std::function<bool(const WindowBox& box)>;
void SetAnswerer(Answerer answerer);

} // namespace windowboxes::testing
