#pragma once

#include <QLinearGradient>
#include <QMargins>
#include <QPainter>
#include <QWidget>

class ElidedLabel;
class QHBoxLayout;
class QLayout;
class QScrollArea;
class QVBoxLayout;

// The page backdrop: the dark violet gradient behind the sidebar, every page
// of the detail column and the empty state.
class PageBackdrop : public QWidget
{
    Q_OBJECT

public:
    explicit PageBackdrop(QWidget *parent = nullptr);
    static QLinearGradient gradient(const QRectF &area);
    // The gradient behind the command history sheet and the terminal panels.
    static QLinearGradient cliPanelBackgroundGradient(const QRectF &area);
    // The rounded box on that gradient with its lit and shaded edges: the
    // command line's output and input, a terminal pane.
    static void paintCLIInsetBox(QPainter &painter, const QRectF &area);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A transparent band as high as the hidden title bar, laid over the top edge
// of the window; clicks go through it.
class VirtualTitlebarStrip final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int height = 34;
    explicit VirtualTitlebarStrip(QWidget *parent = nullptr);
};

// A named stand-in for a view another part of the application provides.
class PlaceholderView final : public QWidget
{
    Q_OBJECT

public:
    PlaceholderView(const QString &objectName, const QString &title, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setDetail(const QString &detail);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QString m_detail;
};

// A frameless scroll area over a content widget laid out as one column: what
// the pages that scroll as a whole, and the lists inside pages, are built on.
// The object names choose the style sheet's rules (a transparent area).
struct ScrollColumn
{
    QScrollArea *area = nullptr;
    QWidget *content = nullptr;
    QVBoxLayout *column = nullptr;
};

struct ScrollColumnOptions
{
    QString areaName;
    QString contentName;
    QMargins margins;
    int spacing = -1; // -1: the style's spacing
    Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded;
    Qt::ScrollBarPolicy horizontal = Qt::ScrollBarAsNeeded;
};

// The caller places `area` in a layout of its own.
ScrollColumn makeScrollColumn(QWidget *parent, const ScrollColumnOptions &options);
// The scroll column filling `page` edge to edge.
ScrollColumn makePageScrollColumn(QWidget *page, const ScrollColumnOptions &options);
// Takes every item out of `layout`; its widgets are hidden and deleted from
// the event loop (one of them may be sending the signal that asked for this).
void clearLayout(QLayout *layout);

// The header row of a terminal panel: the terminal symbol and the title in
// front, the workspace's root path at the end. A panel puts controls of its
// own after the title with `row->insertWidget(controlsAt++, …)` and after the
// root path with `row->addWidget(…)`.
struct TerminalPanelHeader
{
    QHBoxLayout *row = nullptr;
    ElidedLabel *rootPath = nullptr;
    int controlsAt = 0;
};

TerminalPanelHeader makeTerminalPanelHeader(
    QWidget *owner, const QString &title, const QString &titleName, const QString &rootPathName, int spacing);
