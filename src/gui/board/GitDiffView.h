#pragma once

#include "core/board/ParsedGitDiff.h"

#include <QDialog>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <functional>
#include <optional>

class DiffRowsView;
class ElidedLabel;
class GitDiffFileList;
class QLabel;
class QStackedWidget;

// The sheet's declared sizes in points.
struct GitDiffSheetSize
{
    double idealWidth = 0;
    double minimumWidth = 0;
    double idealHeight = 760;
    double minimumHeight = 620;

    friend bool operator==(const GitDiffSheetSize &, const GitDiffSheetSize &) = default;
};

// The sheet in which the user reads one patch: a header with the totals and a
// close button, the list of changed files and the selected file's rows side
// by side. It never closes itself: the close button, Escape and the window's
// own close each call `onDismiss` once and the presenter takes it down.
class GitDiffView final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GitDiffView)

public:
    // Lines of the first file's hunks a patch's start holds at least (see
    // ParsedGitDiff::parseStart()): a screenful of rows and more.
    static constexpr qsizetype kStartLines = 256;
    // How long the rest of the patch waits at most for the sheet opened on
    // its start to show its rows (see GitDiffWork::Pause).
    static constexpr int kStartPauseMs = 250;

    // The width of the screen the sheet is sized from, when there is one.
    using ScreenWidth = std::function<std::optional<double>()>;

    // Parses `diffText` here. Without a parent window width the sheet is sized
    // from `screenWidth` (by default the primary screen's available width).
    GitDiffView(const QString &diffText, std::optional<double> parentWindowContentWidth,
        std::function<void()> onDismiss, QWidget *parent = nullptr, ScreenWidth screenWidth = {});
    // With the patch already parsed (off the main thread, for a large one).
    GitDiffView(const QString &diffText, ParsedGitDiff parsedDiff, std::optional<double> parentWindowContentWidth,
        std::function<void()> onDismiss, QWidget *parent = nullptr, ScreenWidth screenWidth = {});
    // On the start of a large patch whose rest is still being read and
    // parsed (see ParsedGitDiff::parseStart()): the pane shows the first
    // file's first rows; the totals, the file list and the other rows come
    // with setDiff().
    GitDiffView(const ParsedGitDiff::Start &start, std::optional<double> parentWindowContentWidth,
        std::function<void()> onDismiss, QWidget *parent = nullptr, ScreenWidth screenWidth = {});
    ~GitDiffView() override;

    // Ideal width max(W × 0.88, 1280), minimum max(ideal × 0.82, 980), height
    // 760 ideal and 620 minimum; W is the parent width, else the screen's,
    // else 1480.
    static GitDiffSheetSize sheetSize(
        std::optional<double> parentWindowContentWidth, std::optional<double> screenWidth);
    static std::optional<double> primaryScreenWidth();
    GitDiffSheetSize declaredSize() const { return m_size; }

    // The whole patch, for a sheet that began on its start; once only.
    void setDiff(const QString &diffText, ParsedGitDiff parsedDiff);
    // The whole patch is in (always, unless the sheet began on its start).
    bool hasDiff() const { return !m_start; }

    const QString &diffText() const { return m_diffText; }
    const ParsedGitDiff &parsedDiff() const { return m_parsedDiff; }
    std::optional<QString> selectedFileID() const { return m_selectedFileID; }
    // The file the pane shows: the selected one, else the first.
    const ParsedGitDiff::FileSection *selectedFile() const;
    // As a click on the file's entry does.
    void selectFile(const QString &id);

    // Says under the totals that some bytes of the patch were not UTF-8 and
    // show as U+FFFD.
    void setReplacedBytesNoticeShown(bool shown);
    bool isReplacedBytesNoticeShown() const;
    // Says under the totals, in one line, that the diff may miss changes
    // (nothing hides it): a diff whose starting checkpoint came late.
    void setMayMissChangesNotice(const std::optional<QString> &notice);
    std::optional<QString> mayMissChangesNotice() const;

    // Opens the sheet a step at a time, each step in a turn of the event loop
    // of its own: the frame with its header once its background is made on
    // another thread, the file list and the rows once the frame is on
    // screen. What the presenters call, so
    // that no step holds up the window; show() and open() show all at once.
    void openInSteps();
    // Calls `shown` once the sheet opened in steps has painted its rows, or
    // when it goes before.
    void whenRowsShown(std::function<void()> shown);
    // The file list and the rows of the whole patch are shown (at once after
    // show(), unless the sheet began on the start of the patch).
    bool isComplete() const { return !m_contentPending && hasDiff(); }

    DiffRowsView *rowsView() const { return m_rows; }
    GitDiffFileList *fileList() const { return m_fileList; }

    // Hiding hands the keyboard back to the window it opened over, to the
    // widget that had the focus then: Escape goes on closing what lies below.
    void setVisible(bool visible) override;

public slots:
    void reject() override; // Escape

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setUp(std::optional<double> parentWindowContentWidth, const ScreenWidth &screenWidth);
    void build();
    void buildFileList();
    QWidget *buildHeader();
    QWidget *buildEmptyState();
    QWidget *buildPane(QWidget *parent);
    void showSelectedFile();
    void showContent();
    static QEvent::Type showContentEvent();
    void dismiss();
    QWidget *area(const QColor &fill, QWidget *parent);
    QWidget *separator(Qt::Orientation orientation, const QColor &color, QWidget *parent);
    void paintBackground(const QList<QRect> &areas, qreal ratio);

    QString m_diffText;
    ParsedGitDiff m_parsedDiff;
    std::function<void()> m_onDismiss;
    GitDiffSheetSize m_size;
    std::optional<QString> m_selectedFileID;
    // The first file's start while the rest of the patch is read.
    std::optional<ParsedGitDiff::FileSection> m_start;
    QWidget *m_content = nullptr; // the file list and the pane
    bool m_openPending = false;
    bool m_contentPending = false;
    QWidget *m_sidebar = nullptr;
    GitDiffFileList *m_fileList = nullptr;
    QLabel *m_filesChangedLabel = nullptr;
    QLabel *m_addedPill = nullptr;
    QLabel *m_removedPill = nullptr;
    QLabel *m_replacedBytesNotice = nullptr;
    QLabel *m_mayMissChangesNotice = nullptr;
    ElidedLabel *m_pathLabel = nullptr;
    ElidedLabel *m_subtitleLabel = nullptr;
    QStackedWidget *m_paneBody = nullptr;
    DiffRowsView *m_rows = nullptr;
    // The areas whose fills the background holds, in the order they paint.
    QList<std::pair<QWidget *, QColor>> m_areas;
    QList<QRect> m_backgroundAreas;
    QImage m_background;
    QImage m_ground; // made ahead for the first frame of openInSteps()
    QPointer<QWidget> m_focusBefore;
    std::function<void()> m_rowsShown;
};
