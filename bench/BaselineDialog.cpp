// The baseline for start-up time and memory: a minimal Qt dialog with the tool's 26 widgets
// (9 labels, a combo box, 7 edits, 7 buttons, 2 group boxes) and nothing behind them.

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Baseline");
    window.setFixedSize(387, 332);
    int y = 10;
    const auto place = [&](QWidget* widget, int x) { widget->setGeometry(x, y, 90, 22); };
    for (int i = 0; i < 9; ++i, y += 24) {
        place(new QLabel(QString("Label %1").arg(i), &window), 10);
    }
    y = 10;
    place(new QComboBox(&window), 110);
    for (int i = 0; i < 7; ++i) {
        y += 24;
        place(new QLineEdit(&window), 110);
    }
    y = 10;
    for (int i = 0; i < 7; ++i, y += 24) {
        place(new QPushButton(QString("Button %1").arg(i), &window), 210);
    }
    new QGroupBox("Group 1", &window);
    new QGroupBox("Group 2", &window);
    window.show();
    return application.exec();
}
