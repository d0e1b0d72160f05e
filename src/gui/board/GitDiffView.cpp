/*
 * Presents a parsed git diff as a window-modal sheet. A header holds the title, file count,
 * notices and totals; a file list sidebar sits beside a pane that shows the selected file's rows
 * or a no-hunks notice. Widgets paint no ground of their own: each area() records a fill, and
 * paintEvent copies from one cached background image holding the ground, gradient, border and
 * those fills. openInSteps opens the sheet only after its ground is painted on another thread, and
 * the list and rows appear only after the first frame, through a low-priority posted event. Built
 * from a Start, the sheet shows that one file's leading rows until setDiff brings the whole patch.
 */
#include "gui/board/GitDiffView.h"

#include "core/board/SideBySideRow.h"
#include "core/common/Background.h"
#include "gui/board/DiffRowsView.h"
#include "gui/board/GitDiffFileList.h"
#include "gui/board/GitDiffStyle.h"
#include "gui/board/GitDiffWork.h"
#include "gui/common/BandedPainting.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/Palette.h"
#include "gui/common/PillLabel.h"
#include "gui/common/SymbolIcons.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>

namespace {

using namespace GitDiffStyle;

// Widgets are made with their parent, top down: one that joins a tree later
// takes on the window's style sheet again with all of its children.
QLabel *textLabel(
    const QString &text, const QFont &font, const QColor &color, const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    // The colour goes through the palette's WindowText role, which QLabel uses for its text.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The icon's shape in one colour.
QIcon tinted(const QIcon &icon, const QColor &color, int size)
{
    // A null icon is returned as it is, so the close button can fall back to its text.
    if (icon.isNull())
        return icon;
    QPixmap pixmap = icon.pixmap(size, size);
    QPainter painter(&pixmap);
    // SourceIn keeps each pixel's alpha and replaces its colour, so the shape keeps its
    // antialiased edges.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    painter.end();
    return QIcon(pixmap);
}

// The sheet's ground: an opaque dark ground (the dark translucent backdrop
// has no equivalent here) under the diagonal gradient and the border.
struct GroundColours
{
    QColor backdrop;
    QColor gradientStart;
    QColor gradientEnd;
    QColor border;
};

GroundColours groundColours()
{
    return {Palette::sheetBackdrop(), withAlpha(Palette::diffSheetGradientStart(), 0.92),
        withAlpha(Palette::diffSheetGradientEnd(), 0.88), withAlpha(Palette::white(), 0.28)};
}

// Paints the ground of a sheet of `size` into `image`, made anew unless it
// has that size already. Any thread.
void paintGround(QImage &image, const QSize &size, qreal ratio, const GroundColours &colours)
{
    // The image is in device pixels: a 1300 by 800 sheet at ratio 1.5 needs 1950 by 1200.
    const QSize pixels = (QSizeF(size) * ratio).toSize();
    // Reused when pixel size, ratio and opaque format all match; anything else allocates a new
    // image.
    if (image.size() != pixels || image.devicePixelRatio() != ratio || image.format() != QImage::Format_RGB32) {
        image = QImage(pixels, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
    }
    QPainter painter(&image);
    const QRect rect(QPoint(0, 0), size);
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, colours.gradientStart);
    gradient.setColorAt(1, colours.gradientEnd);
    BandedPainting::inBands(painter, rect, [&] {
        // The opaque backdrop goes first, because RGB32 has no alpha and the translucent gradient
        // needs something under it.
        painter.fillRect(rect, colours.backdrop);
        painter.fillRect(rect, gradient);
        painter.setPen(QPen(colours.border, 1));
        // The half-pixel inset puts the 1-pixel border on the image's outermost pixels.
        painter.drawRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5));
    });
}

const PillLabel::Look kStatPill {0.98, 0.18, 0.46, 8, 4};
const PillLabel::Look kColumnLabel {1.0, 0.18, 0.42, 6, 2};

} // namespace

// An area filled with one colour over the sheet: the sheet paints the fill
// into its background, the area itself paints nothing.
QWidget *GitDiffView::area(const QColor &fill, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    // The list's order is the paint order. An area made later, such as a header inside its pane,
    // is filled over the earlier one and its alpha stacks on it. Each entry pairs with the rect
    // that paintEvent collects at the same index.
    m_areas.append({widget, fill});
    return widget;
}

QWidget *GitDiffView::separator(Qt::Orientation orientation, const QColor &color, QWidget *parent)
{
    // A separator is a 1-pixel area, filled by the background like any other area.
    QWidget *line = area(color, parent);
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

// The text is parsed here and handed on, so the other constructor receives it ready.
GitDiffView::GitDiffView(const QString &diffText, std::optional<double> parentWindowContentWidth,
    std::function<void()> onDismiss, QWidget *parent, ScreenWidth screenWidth)
    : GitDiffView(diffText, ParsedGitDiff::parse(diffText), parentWindowContentWidth, std::move(onDismiss), parent,
        std::move(screenWidth))
{
}

GitDiffView::GitDiffView(const QString &diffText, ParsedGitDiff parsedDiff,
    std::optional<double> parentWindowContentWidth, std::function<void()> onDismiss, QWidget *parent,
    ScreenWidth screenWidth)
    : QDialog(parent), m_diffText(diffText), m_parsedDiff(std::move(parsedDiff)), m_onDismiss(std::move(onDismiss))
{
    // The first file is selected from the start. With no files the id stays empty and build()
    // makes the empty state.
    if (!m_parsedDiff.files.isEmpty())
        m_selectedFileID = m_parsedDiff.files.first().id;
    setUp(parentWindowContentWidth, screenWidth);
}

// No parsed diff yet: m_start alone holds the first file until setDiff.
GitDiffView::GitDiffView(const ParsedGitDiff::Start &start, std::optional<double> parentWindowContentWidth,
    std::function<void()> onDismiss, QWidget *parent, ScreenWidth screenWidth)
    : QDialog(parent), m_onDismiss(std::move(onDismiss)), m_start(start.file)
{
    setUp(parentWindowContentWidth, screenWidth);
}

void GitDiffView::setUp(std::optional<double> parentWindowContentWidth, const ScreenWidth &screenWidth)
{
    setObjectName(QStringLiteral("gitDiffView"));
    setWindowTitle(QStringLiteral("Git Diff"));
    setWindowModality(Qt::WindowModal);
    setModal(true);
    setAttribute(Qt::WA_OpaquePaintEvent); // the background below covers it all
    // A supplied screenWidth callback is asked instead of the primary screen, and either may yield
    // no width.
    const auto screen = screenWidth ? screenWidth() : primaryScreenWidth();
    m_size = sheetSize(parentWindowContentWidth, screen);
    // Sizes are rounded up so the window is never smaller than the computed sheet.
    setMinimumSize(int(std::ceil(m_size.minimumWidth)), int(std::ceil(m_size.minimumHeight)));
    resize(int(std::ceil(m_size.idealWidth)), int(std::ceil(m_size.idealHeight)));
    // build() reads m_start and m_parsedDiff, so both must be in place before this call.
    build();
}

GitDiffView::~GitDiffView()
{
    // A large patch is many small blocks: let go of on the diff thread.
    GitDiffWork::release(std::exchange(m_parsedDiff, {}));
    GitDiffWork::release(std::exchange(m_diffText, {}));
    if (m_start)
        GitDiffWork::release(std::exchange(m_start, std::nullopt));
    // A caller still waiting for the rows is called now, so it runs once even if the rows never
    // showed. exchange empties the member before the call.
    if (m_rowsShown)
        std::exchange(m_rowsShown, {})();
}

void GitDiffView::whenRowsShown(std::function<void()> shown)
{
    // Only one waiter is kept; a later call replaces an earlier one.
    m_rowsShown = std::move(shown);
}

GitDiffSheetSize GitDiffView::sheetSize(
    std::optional<double> parentWindowContentWidth, std::optional<double> screenWidth)
{
    // The parent's width comes first, then the screen's, then 1480. With 1480 the ideal width is
    // 1302.4 and the minimum 1067.97. A 1000-wide parent gives 880, which is raised to 1280, with
    // a minimum of 1049.6.
    const double base = parentWindowContentWidth.value_or(screenWidth.value_or(1480.0));
    GitDiffSheetSize size;
    size.idealWidth = std::max(base * 0.88, 1280.0);
    size.minimumWidth = std::max(size.idealWidth * 0.82, 980.0);
    return size;
}

std::optional<double> GitDiffView::primaryScreenWidth()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return double(screen->availableGeometry().width());
    return std::nullopt;
}

const ParsedGitDiff::FileSection *GitDiffView::selectedFile() const
{
    const auto &files = m_parsedDiff.files;
    if (files.isEmpty())
        return nullptr;
    // An id that is not found, or no id at all, falls back to the first file. The result is
    // nullptr only when there are no files.
    if (m_selectedFileID) {
        for (const auto &file : files) {
            if (file.id == *m_selectedFileID)
                return &file;
        }
    }
    return &files.first();
}

void GitDiffView::selectFile(const QString &id)
{
    // Reselecting the shown file does nothing, so a repeated click does not rebuild the rows.
    if (m_selectedFileID == id)
        return;
    m_selectedFileID = id;
    if (m_fileList)
        m_fileList->setSelectedFileID(m_selectedFileID);
    showSelectedFile();
}

void GitDiffView::build()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1); // inside the sheet's border
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(separator(Qt::Horizontal, withAlpha(Palette::white(), 0.16), this));
    // With no files and no start, the sheet is only the header and the empty state. The content,
    // list and pane are never made, and openInSteps and showSelectedFile check for that.
    if (m_parsedDiff.files.isEmpty() && !m_start) {
        column->addWidget(buildEmptyState(), 1);
        return;
    }
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("diffContent"));
    m_content = content;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The sidebar is kept in m_sidebar so setDiff can add the list to it later.
    auto *sidebar = area(withAlpha(Palette::white(), 0.045), content);
    sidebar->setObjectName(QStringLiteral("fileSidebar"));
    auto *sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    m_sidebar = sidebar;
    // In start mode the list waits for setDiff, and the sidebar keeps its fixed width meanwhile.
    if (!m_start)
        buildFileList();
    sidebar->setFixedWidth(GitDiffFileList::kWidth);
    row->addWidget(sidebar);
    row->addWidget(separator(Qt::Vertical, withAlpha(Palette::white(), 0.16), content));
    row->addWidget(buildPane(content), 1);
    column->addWidget(content, 1);
    // Fills the pane for the first time, once every widget it touches exists.
    showSelectedFile();
}

void GitDiffView::buildFileList()
{
    m_fileList = new GitDiffFileList(m_parsedDiff.files, m_sidebar);
    // The list gets the current id so the right card is highlighted from its first paint.
    m_fileList->setSelectedFileID(m_selectedFileID);
    connect(m_fileList, &GitDiffFileList::fileClicked, this, &GitDiffView::selectFile);
    m_sidebar->layout()->addWidget(m_fileList);
}

void GitDiffView::setDiff(const QString &diffText, ParsedGitDiff parsedDiff)
{
    // Only a sheet opened from a Start takes a diff, and only once, because m_start is cleared
    // here.
    if (!m_start)
        return;
    GitDiffWork::release(std::exchange(m_start, std::nullopt));
    m_diffText = diffText;
    m_parsedDiff = std::move(parsedDiff);
    // With files, the first one is selected and showSelectedFile below shows it. With none,
    // selectedFile() gives nullptr and showSelectedFile returns early, so the start's leading rows
    // must be cleared here instead.
    if (!m_parsedDiff.files.isEmpty())
        m_selectedFileID = m_parsedDiff.files.first().id;
    else
        m_rows->setRows({}); // nothing after all: nothing more comes
    m_filesChangedLabel->setText(QString::number(m_parsedDiff.files.size()) + QStringLiteral(" files changed"));
    m_addedPill->setText(QStringLiteral("+") + QString::number(m_parsedDiff.totalAdded));
    m_removedPill->setText(QStringLiteral("-") + QString::number(m_parsedDiff.totalRemoved));
    // The totals hidden in buildHeader kept their places, so showing them does not shift the
    // header.
    for (QLabel *total : {m_filesChangedLabel, m_addedPill, m_removedPill})
        total->show();
    buildFileList();
    // Before the sheet's first frame the list waits for it with the rows.
    if (m_contentPending) {
        QSizePolicy policy = m_fileList->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        m_fileList->setSizePolicy(policy);
        m_fileList->hide();
    } else {
        m_fileList->show();
    }
    showSelectedFile();
}

QWidget *GitDiffView::buildHeader()
{
    auto *header = area(withAlpha(Palette::white(), 0.06), this);
    header->setObjectName(QStringLiteral("diffHeader"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);

    auto *titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto *icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("diffTitleIcon"));
    icon->setPixmap(SymbolIcons::icon(QStringLiteral("arrow.triangle.branch")).pixmap(18, 18));
    titleRow->addWidget(icon);
    titleRow->addWidget(textLabel(QStringLiteral("Git Diff"), interfaceFont(kTitle3, QFont::DemiBold), Palette::white(),
        QStringLiteral("diffTitle"), header));
    titleRow->addStretch(1);
    titleBlock->addLayout(titleRow);
    m_filesChangedLabel = textLabel(QString::number(m_parsedDiff.files.size()) + QStringLiteral(" files changed"),
        interfaceFont(kCaption), withAlpha(Palette::white(), 0.78), QStringLiteral("filesChangedLabel"), header);
    titleBlock->addWidget(m_filesChangedLabel);
    m_replacedBytesNotice = textLabel(QStringLiteral("Some bytes of this patch are not UTF-8 text and show as \uFFFD."),
        interfaceFont(kCaption), withAlpha(standardOrange(), 0.95), QStringLiteral("replacedBytesNotice"), header);
    // Hidden until setReplacedBytesNoticeShown is called, so the header lays out without it.
    m_replacedBytesNotice->setVisible(false);
    titleBlock->addWidget(m_replacedBytesNotice);
    m_mayMissChangesNotice = textLabel(QString(), interfaceFont(kCaption), withAlpha(standardOrange(), 0.95),
        QStringLiteral("mayMissChangesNotice"), header);
    m_mayMissChangesNotice->setVisible(false);
    titleBlock->addWidget(m_mayMissChangesNotice);
    row->addLayout(titleBlock);
    row->addStretch(1);

    const QFont pillFont = interfaceFont(kCaption, QFont::DemiBold);
    // Both totals use kStatPill, tinted like the cards' pills.
    auto *added = new PillLabel(
        QStringLiteral("+") + QString::number(m_parsedDiff.totalAdded), addedTint(), kStatPill, pillFont, header);
    added->setObjectName(QStringLiteral("addedTotalPill"));
    auto *removed = new PillLabel(
        QStringLiteral("-") + QString::number(m_parsedDiff.totalRemoved), removedTint(), kStatPill, pillFont, header);
    removed->setObjectName(QStringLiteral("removedTotalPill"));
    row->addWidget(added);
    row->addWidget(removed);
    m_addedPill = added;
    m_removedPill = removed;
    // The totals come with the whole patch; their places are kept.
    if (m_start) {
        for (QLabel *total : {m_filesChangedLabel, m_addedPill, m_removedPill}) {
            QSizePolicy policy = total->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            total->setSizePolicy(policy);
            total->hide();
        }
    }

    auto *close = new QToolButton(header);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setAutoRaise(true);
    close->setFocusPolicy(Qt::NoFocus);
    close->setToolTip(QStringLiteral("Close"));
    close->setText(QStringLiteral("Close"));
    close->setIcon(
        tinted(SymbolIcons::icon(QStringLiteral("xmark.circle.fill")), withAlpha(Palette::white(), 0.78), 22));
    close->setIconSize(QSize(22, 22));
    // Falls back to the text "Close" when no icon is found, since tinted() returns a null icon
    // unchanged.
    close->setToolButtonStyle(close->icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
    // The close button goes through dismiss like Escape and the window's own close button, leaving
    // the decision to the presenter.
    connect(close, &QToolButton::clicked, this, &GitDiffView::dismiss);
    row->addWidget(close);
    return header;
}

QWidget *GitDiffView::buildEmptyState()
{
    auto *empty = new QWidget(this);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto *column = new QVBoxLayout(empty);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addStretch(1);
    auto *title = textLabel(QStringLiteral("No diff content available."), interfaceFont(kCallout, QFont::Medium),
        withAlpha(Palette::white(), 0.90), QStringLiteral("emptyStateTitle"), empty);
    auto *detail = textLabel(QStringLiteral("The patch did not include any file hunks."), interfaceFont(kCaption),
        withAlpha(Palette::white(), 0.72), QStringLiteral("emptyStateDetail"), empty);
    title->setAlignment(Qt::AlignCenter);
    detail->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(detail);
    column->addStretch(1);
    return empty;
}

QWidget *GitDiffView::buildPane(QWidget *parent)
{
    auto *pane = area(withAlpha(Palette::black(), 0.14), parent);
    pane->setObjectName(QStringLiteral("filePane"));
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = area(withAlpha(Palette::white(), 0.06), pane);
    header->setObjectName(QStringLiteral("fileHeader"));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 9, 12, 9);
    headerRow->setSpacing(10);
    auto *paths = new QVBoxLayout;
    paths->setSpacing(4);
    m_pathLabel = new ElidedLabel(header);
    m_pathLabel->setObjectName(QStringLiteral("fileHeaderPath"));
    m_pathLabel->setFont(codeFont(13, QFont::DemiBold));
    m_pathLabel->setColor(withAlpha(Palette::white(), 0.98));
    m_subtitleLabel = new ElidedLabel(header);
    m_subtitleLabel->setObjectName(QStringLiteral("fileHeaderSubtitle"));
    QFont subtitleFont = interfaceFont(kCaption2);
    subtitleFont.setStyleStrategy(QFont::PreferNoShaping); // "->" as written
    m_subtitleLabel->setFont(subtitleFont);
    m_subtitleLabel->setColor(withAlpha(Palette::white(), 0.66));
    paths->addWidget(m_pathLabel);
    paths->addWidget(m_subtitleLabel);
    headerRow->addLayout(paths, 1);
    const QFont labelFont = interfaceFont(kCaption2, QFont::DemiBold);
    auto *before
        = new PillLabel(QStringLiteral("Before"), withAlpha(removedTint(), 0.90), kColumnLabel, labelFont, header);
    before->setObjectName(QStringLiteral("beforeLabel"));
    auto *after = new PillLabel(QStringLiteral("After"), withAlpha(addedTint(), 0.90), kColumnLabel, labelFont, header);
    after->setObjectName(QStringLiteral("afterLabel"));
    auto *labels = new QHBoxLayout;
    labels->setSpacing(8);
    labels->addWidget(before);
    labels->addWidget(after);
    headerRow->addLayout(labels);
    headerRow->setAlignment(labels, Qt::AlignTop);
    column->addWidget(header);
    column->addWidget(separator(Qt::Horizontal, withAlpha(Palette::white(), 0.10), pane));

    m_paneBody = new QStackedWidget(pane);
    auto *notice = new QWidget(m_paneBody);
    notice->setObjectName(QStringLiteral("noHunksNotice"));
    auto *noticeColumn = new QVBoxLayout(notice);
    noticeColumn->setContentsMargins(20, 20, 20, 20);
    noticeColumn->setSpacing(8);
    noticeColumn->addStretch(1);
    auto *noticeTitle = textLabel(QStringLiteral("No textual hunks available for this file."), interfaceFont(kCallout),
        withAlpha(Palette::white(), 0.78), QStringLiteral("noHunksTitle"), notice);
    auto *noticeDetail = textLabel(QStringLiteral("This usually indicates a binary change or metadata-only diff."),
        interfaceFont(kCaption), withAlpha(Palette::white(), 0.62), QStringLiteral("noHunksDetail"), notice);
    noticeTitle->setAlignment(Qt::AlignCenter);
    noticeDetail->setAlignment(Qt::AlignCenter);
    noticeColumn->addWidget(noticeTitle);
    noticeColumn->addWidget(noticeDetail);
    noticeColumn->addStretch(1);
    // Stack index 0 is the notice and index 1 the rows; showSelectedFile relies on that order.
    m_rows = new DiffRowsView(m_paneBody);
    m_rows->setObjectName(QStringLiteral("diffRows"));
    m_paneBody->addWidget(notice);
    m_paneBody->addWidget(m_rows);
    column->addWidget(m_paneBody, 1);
    return pane;
}

void GitDiffView::showSelectedFile()
{
    // In start mode the start's file is shown; otherwise the selected file.
    const ParsedGitDiff::FileSection *file = m_start ? &*m_start : selectedFile();
    // With no file, or with no pane as in the empty state, there is nothing to show.
    if (!file || !m_pathLabel)
        return;
    m_pathLabel->setText(file->displayPath());
    const auto subtitle = file->subtitle();
    m_subtitleLabel->setText(subtitle.value_or(QString()));
    // The subtitle line is hidden, not left blank, when the file has no subtitle.
    m_subtitleLabel->setVisible(subtitle.has_value());
    if (file->hunks.isEmpty()) {
        // Rows are cleared for a file without hunks so the hidden rows view holds no old file's
        // rows.
        m_rows->setRows({});
        m_paneBody->setCurrentIndex(0);
    } else {
        m_paneBody->setCurrentIndex(1);
        // The start holds only the beginning of the file, so only its leading rows are shown.
        if (m_start)
            m_rows->showLeadingRows(*file);
        else
            m_rows->showFile(*file);
    }
}

void GitDiffView::setReplacedBytesNoticeShown(bool shown)
{
    m_replacedBytesNotice->setVisible(shown);
}

bool GitDiffView::isReplacedBytesNoticeShown() const
{
    // isHidden reports the state that was set even before the sheet is on screen, where isVisible
    // would still be false.
    return !m_replacedBytesNotice->isHidden();
}

void GitDiffView::setMayMissChangesNotice(const std::optional<QString> &notice)
{
    m_mayMissChangesNotice->setText(notice.value_or(QString()));
    m_mayMissChangesNotice->setVisible(notice.has_value());
}

std::optional<QString> GitDiffView::mayMissChangesNotice() const
{
    // Like the check above, this works before the sheet is shown, and the text of a hidden notice
    // is not reported.
    if (m_mayMissChangesNotice->isHidden())
        return std::nullopt;
    return m_mayMissChangesNotice->text();
}

void GitDiffView::openInSteps()
{
    // With the empty state there is nothing to hold back, and only the ground is made first.
    if (m_content) {
        // The first frame holds the empty sidebar and pane, so that the
        // sheet's background is made once; the file list and the rows come
        // into their places, kept for them, after it.
        for (QWidget *later : {static_cast<QWidget *>(m_fileList), static_cast<QWidget *>(m_paneBody)}) {
            if (!later)
                continue; // the file list comes with the whole patch
            QSizePolicy policy = later->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            later->setSizePolicy(policy);
            later->hide();
        }
        // Cleared by showContent, which runs after the first paint.
        m_contentPending = true;
    }
    // The frame comes once its ground is made on another thread (not the
    // diff thread, which may still be letting go of the last patch).
    m_openPending = true;
    // Size, ratio and colours are captured by value, so the work reads no widget.
    Background::run(
        [sheet = size(), ratio = devicePixelRatioF(), colours = groundColours()] {
            // Held alone: the one copy the sheet paints on is never copied.
            auto ground = std::make_shared<QImage>();
            paintGround(*ground, sheet, ratio, colours);
            return ground;
        },
        this,
        [this](const std::shared_ptr<QImage> &ground) {
            // Drops the ground when the sheet was shown or hidden while it was being painted.
            if (!m_openPending) // taken down meanwhile
                return;
            // The image moves into m_ground, and paintBackground takes it if it still fits the
            // sheet.
            m_ground = std::exchange(*ground, QImage());
            open();
        });
}

void GitDiffView::showContent()
{
    // Only the first showContent event acts. Every paint while content is pending posts one more
    // event, and the later ones stop here.
    if (!m_contentPending)
        return;
    m_contentPending = false;
    if (m_fileList)
        m_fileList->show();
    // Showing the list and rows asks for their paint before the queued call below runs.
    m_paneBody->show();
    // Their paint is asked for now and comes before what is posted after.
    if (m_rowsShown) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_rowsShown)
                    std::exchange(m_rowsShown, {})();
            },
            Qt::QueuedConnection);
    }
}

QEvent::Type GitDiffView::showContentEvent()
{
    // Registered once, on first use; every later call returns the same type.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

bool GitDiffView::event(QEvent *event)
{
    if (event->type() == showContentEvent()) {
        showContent();
        // Accepted here, so QDialog never sees the custom event.
        return true;
    }
    return QDialog::event(event);
}

void GitDiffView::setVisible(bool visible)
{
    // Any show or hide drops a pending open from openInSteps.
    m_openPending = false;
    const bool hiding = !visible && isVisible();
    // The focused widget is remembered only when the sheet goes from hidden to shown.
    if (visible && !isVisible())
        m_focusBefore = QApplication::focusWidget();
    QDialog::setVisible(visible);
    // Without a window manager (or with one that does not do it) nothing
    // gives the window below its keyboard back when a window-modal sheet
    // goes.
    QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    // There is nothing to hand back when showing, when there is no owner window, or when the owner
    // is hidden.
    if (!hiding || !owner || !owner->isVisible())
        return;
    owner->activateWindow();
    // Focus goes back only to a widget that is still in the owner window and visible.
    if (m_focusBefore && m_focusBefore->window() == owner && m_focusBefore->isVisible())
        m_focusBefore->setFocus(Qt::OtherFocusReason);
}

void GitDiffView::reject()
{
    // Escape reaches reject, and routing it to dismiss means the sheet closes only if the
    // presenter closes it.
    dismiss();
}

void GitDiffView::closeEvent(QCloseEvent *event)
{
    // The window's own close button asks like the sheet's; the presenter's
    // own close goes through.
    if (event->spontaneous()) {
        event->ignore();
        dismiss();
        return;
    }
    QDialog::closeEvent(event);
}

void GitDiffView::dismiss()
{
    // With no callback, a dismiss request does nothing.
    if (m_onDismiss)
        m_onDismiss();
}

void GitDiffView::paintEvent(QPaintEvent *event)
{
    // What lies behind the widgets (ground, gradient, border and the areas'
    // fills) is one picture, made again only when the size or an area
    // changes; a paint copies the part it needs.
    QList<QRect> areas;
    areas.reserve(m_areas.size());
    // A hidden area is recorded as an empty rect, so hiding or showing one changes the list and
    // remakes the background.
    for (const auto &[widget, fill] : std::as_const(m_areas))
        areas.append(widget->isVisibleTo(this) ? QRect(widget->mapTo(this, QPoint(0, 0)), widget->size()) : QRect());
    const qreal ratio = devicePixelRatioF();
    // The background is remade when an area moves, resizes or changes visibility, or when the
    // sheet's size or ratio changes.
    if (m_backgroundAreas != areas || m_background.devicePixelRatio() != ratio
        || m_background.deviceIndependentSize() != QSizeF(size()))
        paintBackground(areas, ratio);
    QPainter painter(this);
    // Each exposed rect is copied from the image in device pixels: at ratio 2 the rect (10, 20,
    // 100, 50) reads (20, 40, 200, 100).
    for (const QRect &rect : event->region())
        painter.drawImage(
            rect.topLeft(), m_background, QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio));
    // The frame is on screen: the rest follows, after whatever else waits
    // (a second paint the window system may ask for paints only the frame).
    if (m_contentPending)
        QCoreApplication::postEvent(this, new QEvent(showContentEvent()), Qt::LowEventPriority);
}

void GitDiffView::paintBackground(const QList<QRect> &areas, qreal ratio)
{
    m_backgroundAreas = areas;
    // The ground made ahead on another thread, when it fits: a new picture's
    // first strokes touch fresh memory, which costs more than painting.
    if (m_ground.deviceIndependentSize() == QSizeF(size()) && m_ground.devicePixelRatio() == ratio)
        m_background = std::exchange(m_ground, QImage());
    else
        paintGround(m_background, size(), ratio, groundColours());
    // Cleared in both branches, so a ground made for another size is not kept.
    m_ground = QImage();
    QPainter painter(&m_background);
    BandedPainting::inBands(painter, rect(), [&] {
        for (qsizetype i = 0; i < areas.size(); ++i) {
            // Hidden areas are skipped, and entries line up with m_areas by index.
            if (!areas[i].isEmpty())
                painter.fillRect(areas[i], m_areas[i].second);
        }
    });
}
