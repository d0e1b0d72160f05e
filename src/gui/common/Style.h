#pragma once

#include <QString>
#include <QVariant>

class QApplication;
class QWidget;

// Loads the one style sheet and restyles a widget whose dynamic property
// changed; the only place that calls setStyleSheet.
namespace Style {

// The sheet from the resource with every @name replaced by its palette colour.
// An unknown @name is left as it is and logged once.
QString sheet();

// Gives the application the sheet; every window and widget takes it from there.
void applyTo(QApplication &application);

// Sets a dynamic property the sheet selects on ([state="running"]) and
// re-applies the sheet to the widget when the value changed.
void setProperty(QWidget *widget, const char *name, const QVariant &value);

// Re-applies the sheet to a widget after its properties changed.
void repolish(QWidget *widget);

} // namespace Style
