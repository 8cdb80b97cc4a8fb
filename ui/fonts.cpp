#include "fonts.h"

#include <QFont>
#include <QStringList>

void RegisterFontSubstitutes() {
    // The face exists on Chinese Windows only. The first installed of these wins;
    // Ming faces are the closest in style, the sans faces at least have the glyphs.
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW"),
                                QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC"),
                                QStringLiteral("WenQuanYi Zen Hei")});
}
