/*
 * Painting and building helpers for the app's pages. They cover the diagonal backdrop and
 * command-line panel gradients, a mouse-transparent titlebar strip, a dashed placeholder card, and
 * an inset box painter. They also build a scroll area holding a vertical column, empty a layout,
 * and assemble a terminal panel header row whose controls the caller inserts.
 */
#include "gui/common/PageWidgets.h"

#include "gui/common/DarkAppearance.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

PageBackdrop::PageBackdrop(QWidget *parent) : QWidget(parent)
{
    // `paintEvent` fills the whole rectangle, so Qt can skip erasing the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QLinearGradient PageBackdrop::gradient(const QRectF &area)
{
    // Runs from the top-left corner to the bottom-right, so the colour changes diagonally across
    // the area.
    QLinearGradient gradient(area.topLeft(), area.bottomRight());
    gradient.setColorAt(0, Palette::pageBackdropStart());
    gradient.setColorAt(1, Palette::pageBackdropEnd());
    return gradient;
}

QLinearGradient PageBackdrop::cliPanelBackgroundGradient(const QRectF &area)
{
    QLinearGradient gradient(area.topLeft(), area.bottomRight());
    gradient.setColorAt(0, Palette::cliPanelStart());
    gradient.setColorAt(0.5, Palette::cliPanelMiddle());
    gradient.setColorAt(1, Palette::cliPanelEnd());
    return gradient;
}

void PageBackdrop::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), gradient(rect()));
}

VirtualTitlebarStrip::VirtualTitlebarStrip(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("virtualTitlebarStrip"));
    // Clicks and hovers pass through the strip to the widgets under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFixedHeight(height);
}

PlaceholderView::PlaceholderView(const QString &objectName, const QString &title, QWidget *parent)
    : QWidget(parent), m_title(title)
{
    setObjectName(objectName);
    setMinimumSize(120, 80);
}

void PlaceholderView::setTitle(const QString &title)
{
    m_title = title;
    update();
}

void PlaceholderView::setDetail(const QString &detail)
{
    m_detail = detail;
    update();
}

void PlaceholderView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 6.5-point inset puts the 1-point dashed border on half-pixel positions so it draws
    // sharp.
    const QRectF card = QRectF(rect()).adjusted(6.5, 6.5, -6.5, -6.5);
    QPainterPath path;
    path.addRoundedRect(card, 12, 12);
    painter.fillPath(path, Palette::withAlpha(Palette::white(), 0.04));
    painter.setPen(QPen(Palette::withAlpha(Palette::white(), 0.15), 1, Qt::DashLine));
    painter.drawPath(path);
    painter.setPen(Palette::withAlpha(Palette::white(), 0.78));
    painter.setFont(DarkAppearance::interfaceFont(12, QFont::DemiBold));
    const QRectF text = card.adjusted(16, 12, -16, -12);
    // The detail goes on a second line only when it is not empty.
    painter.drawText(text, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap,
        m_detail.isEmpty() ? m_title : m_title + QStringLiteral("\n") + m_detail);
}

void PageBackdrop::paintCLIInsetBox(QPainter &painter, const QRectF &area)
{
    using DarkAppearance::withAlpha;
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-point inset keeps the 1-point strokes sharp. The fill, outer border, inner diagonal
    // edge (light at top-left, dark at bottom-right) and the light bottom line are drawn in that
    // order, each over the one before.
    const QRectF box = area.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 8, 8);
    painter.fillPath(shape, cliPanelBackgroundGradient(box));
    painter.setPen(QPen(withAlpha(Palette::white(), 0.14), 1));
    painter.drawPath(shape);
    QLinearGradient edge(box.topLeft(), box.bottomRight());
    edge.setColorAt(0, withAlpha(Palette::white(), 0.16));
    edge.setColorAt(0.5, Qt::transparent);
    edge.setColorAt(1, withAlpha(Palette::black(), 0.25));
    painter.setPen(QPen(QBrush(edge), 1));
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 7, 7);
    painter.fillRect(QRectF(box.left() + 2, box.bottom() - 1, box.width() - 4, 1), withAlpha(Palette::white(), 0.2));
}

ScrollColumn makeScrollColumn(QWidget *parent, const ScrollColumnOptions &options)
{
    ScrollColumn result;
    result.area = new QScrollArea(parent);
    result.area->setObjectName(options.areaName);
    // The content follows the area's width, and the column's layout decides its height.
    result.area->setWidgetResizable(true);
    result.area->setFrameShape(QFrame::NoFrame);
    result.area->setVerticalScrollBarPolicy(options.vertical);
    result.area->setHorizontalScrollBarPolicy(options.horizontal);
    // The content widget goes inside the area. Callers add their widgets to `column`, the layout
    // installed on it.
    result.content = new QWidget(result.area);
    result.content->setObjectName(options.contentName);
    result.area->setWidget(result.content);
    result.column = new QVBoxLayout(result.content);
    result.column->setContentsMargins(options.margins);
    result.column->setSpacing(options.spacing);
    return result;
}

ScrollColumn makePageScrollColumn(QWidget *page, const ScrollColumnOptions &options)
{
    // Installs a zero-margin layout on `page`, so `page` must not already have a layout.
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    ScrollColumn result = makeScrollColumn(page, options);
    outer->addWidget(result.area);
    return result;
}

void clearLayout(QLayout *layout)
{
    // Takes item 0 until the layout is empty. Widgets are hidden at once and deleted later, so any
    // event handler still running on them can finish first.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

TerminalPanelHeader makeTerminalPanelHeader(
    QWidget *owner, const QString &title, const QString &titleName, const QString &rootPathName, int spacing)
{
    TerminalPanelHeader header;
    // The row has no parent, so the caller must add it to a layout.
    header.row = new QHBoxLayout;
    header.row->setSpacing(spacing);
    auto *icon = new QLabel(owner);
    icon->setPixmap(SymbolIcons::icon(QStringLiteral("terminal")).pixmap(14, 14));
    header.row->addWidget(icon);
    auto *titleLabel = new QLabel(title, owner);
    titleLabel->setObjectName(titleName);
    titleLabel->setFont(DarkAppearance::interfaceFont(11, QFont::DemiBold));
    header.row->addWidget(titleLabel);
    // `controlsAt` is the index just after the title and before the stretch. Controls inserted
    // there sit next to the title, with the root path pushed to the right.
    header.controlsAt = header.row->count();
    header.row->addStretch(1);
    header.rootPath = new ElidedLabel(owner);
    header.rootPath->setObjectName(rootPathName);
    header.rootPath->setFont(DarkAppearance::interfaceFont(8));
    header.rootPath->setColor(DarkAppearance::secondaryTextColor());
    header.row->addWidget(header.rootPath);
    return header;
}
