// Placeholder; the start-up is written by its owner.
#include "tarvex.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    Tarvex w;
    w.show();
    return app.exec();
}
