#pragma once

#include "ShellFixture.h"
#include "core/common/UuidText.h"
#include "gui/shell/SidebarColumn.h"
#include "gui/shell/SidebarModel.h"

#include <QListView>

// Finds and clicks the sidebar's rows the way a user does.
namespace SidebarDriver {

inline QListView *list(ShellFixture &fixture)
{
    return fixture.find<QListView>(QStringLiteral("sidebarList"));
}

inline SidebarModel &model(ShellFixture &fixture)
{
    return fixture.window->sidebarColumn()->model();
}

// The list index whose row widget carries that object name; invalid when none.
inline QModelIndex indexOf(ShellFixture &fixture, const QString &objectName)
{
    QListView *sidebar = list(fixture);
    QAbstractItemModel *rows = sidebar->model();
    for (int i = 0; i < rows->rowCount(); ++i)
        if (QWidget *widget = sidebar->indexWidget(rows->index(i, 0)); widget && widget->objectName() == objectName)
            return rows->index(i, 0);
    return {};
}

inline QWidget *row(ShellFixture &fixture, const QString &objectName)
{
    const QModelIndex index = indexOf(fixture, objectName);
    return index.isValid() ? list(fixture)->indexWidget(index) : nullptr;
}

inline QString projectRowName(const QUuid &id)
{
    return QStringLiteral("projectRow_") + UuidText::lower(id);
}

// The middle of the row's list item, scrolled into view.
inline QPoint centreOf(ShellFixture &fixture, const QModelIndex &index)
{
    QListView *sidebar = list(fixture);
    sidebar->scrollTo(index);
    return sidebar->visualRect(index).center();
}

// Clicks the middle of the row's list item; false when there is no such row.
inline bool click(ShellFixture &fixture, const QString &objectName)
{
    const QModelIndex index = indexOf(fixture, objectName);
    if (!index.isValid())
        return false;
    QTest::mouseClick(list(fixture)->viewport(), Qt::LeftButton, {}, centreOf(fixture, index));
    ShellFixture::settle();
    return true;
}

// The object names of the rows in list order (headers included).
inline QStringList rowNames(ShellFixture &fixture)
{
    QStringList names;
    QListView *sidebar = list(fixture);
    for (int i = 0; i < sidebar->model()->rowCount(); ++i)
        if (QWidget *widget = sidebar->indexWidget(sidebar->model()->index(i, 0)))
            names << widget->objectName();
    return names;
}

// The object names of the rows the list has selected.
inline QStringList selectedRowNames(ShellFixture &fixture)
{
    QStringList names;
    QListView *sidebar = list(fixture);
    for (const QModelIndex &index : sidebar->selectionModel()->selectedIndexes())
        if (QWidget *widget = sidebar->indexWidget(index))
            names << widget->objectName();
    return names;
}

inline QString text(QWidget *row, const QString &child)
{
    auto *label = row ? row->findChild<QLabel *>(child) : nullptr;
    return label ? label->text() : QString();
}

} // namespace SidebarDriver
