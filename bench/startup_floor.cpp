// The floor of the start-up benchmark: a bare Qt Widgets window, started the
// way bench_startup starts the program and reporting its first paint on the
// same line, so that the two launches are measured alike in the same run. It
// takes the size the program's first window takes (90% of the screen), so
// that both hold a window buffer of the same size.
// With --one-line it shows a single line of text in the program's interface
// font: no goal is measured against that, it tells what drawing any text at
// all costs a window over one that draws none.
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class BareWindow final : public QWidget
{
public:
    explicit BareWindow(const QElapsedTimer &sinceLaunch) : m_sinceLaunch(sinceLaunch) { }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        if (m_painted)
            return;
        m_painted = true;
        // As the program does: reported on the next turn, once the frame is out.
        QTimer::singleShot(0, this, [this] {
            std::fprintf(stderr, "tessaron-first-paint-ms %lld\n", static_cast<long long>(m_sinceLaunch.elapsed()));
            std::fflush(stderr);
        });
    }

private:
    const QElapsedTimer &m_sinceLaunch;
    bool m_painted = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    QApplication application(argc, argv);
    BareWindow window(sinceLaunch);
    window.setWindowTitle(QStringLiteral("Bare window"));
    if (application.arguments().contains(QStringLiteral("--one-line"))) {
        QFont font(QStringLiteral("Inter"));
        font.setStyleHint(QFont::SansSerif);
        font.setPointSizeF(10);
        auto *line = new QHBoxLayout(&window);
        auto *label = new QLabel(QStringLiteral("One line of text"), &window);
        label->setFont(font);
        line->addWidget(label);
    }
    window.resize(1280, 800);
    window.show();
    QTimer::singleShot(0, &window, [&window] {
        if (const QScreen *screen = window.screen()) {
            const QRect available = screen->availableGeometry();
            const QSize size(available.width() * 9 / 10, available.height() * 9 / 10);
            window.setGeometry(QRect(available.center() - QPoint(size.width() / 2, size.height() / 2), size));
        }
    });
    return application.exec();
}
