// The baseline for start-up time and memory: a minimal Qt dialog with the tool's 26 widgets
// (9 labels, a combo box, 7 edits, 7 buttons, 2 group boxes) and nothing behind them. With
// QUILLMERE_REPORT_FIRST_PAINT set it reports the end of its first paint as the tool does.

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

class Window : public QWidget {
  protected:
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (m_reportPending) {
            m_reportPending = false;
            QTimer::singleShot(0, [] {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                std::fprintf(stderr, "first paint: %lld\n",
                             static_cast<long long>(std::chrono::nanoseconds(now).count()));
            });
        }
    }

  private:
    bool m_reportPending = std::getenv("QUILLMERE_REPORT_FIRST_PAINT") != nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    Window window;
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
