/*
 * Builds and shows the window's message boxes: ShowWindowBox passes each box to the answerer set
 * by SetAnswerer, or else builds it with MakeWindowBox, runs it modally and checks the role of the
 * clicked button.
 */
#include "windowboxes.h"

#include <QPushButton>

#include <memory>

namespace {
// Empty until SetAnswerer is given a function, so real boxes are shown.
windowboxes::testing::Answerer g_answerer;
}

QMessageBox* MakeWindowBox(QWidget* pParent, const WindowBox& box) {
    auto* pBox = new QMessageBox(box.icon, box.caption, box.text, QMessageBox::NoButton, pParent);
    if (box.acceptText.isEmpty()) {
        pBox->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        return pBox;
    }
    pBox->addButton(box.acceptText, QMessageBox::AcceptRole);
    // Enter or a careless click must not end anything.
    QPushButton* pCancel = pBox->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    pBox->setDefaultButton(pCancel);
    pBox->setEscapeButton(pCancel);
    return pBox;
}

bool ShowWindowBox(QWidget* pParent, const WindowBox& box) {
    if (g_answerer)
        return g_answerer(box);
    std::unique_ptr<QMessageBox> pBox(MakeWindowBox(pParent, box));
    pBox->exec();
    QAbstractButton* pClicked = pBox->clickedButton();
    // An informational box counts as accepted however it closes; a confirmation needs the
    // accept-role button, so Escape gives false.
    return box.acceptText.isEmpty() ||
           (pClicked != nullptr && pBox->buttonRole(pClicked) == QMessageBox::AcceptRole);
}

namespace windowboxes::testing {
void SetAnswerer(Answerer answerer) {
    g_answerer = std::move(answerer);
}
} // namespace windowboxes::testing
