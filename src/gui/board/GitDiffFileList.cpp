/*
 * Shows a patch's file sections as a list of cards, one per file, each with a path line and three
 * pills for the added, removed and hunk counts. FileModel holds the sections, fills each card's
 * texts the first time they are asked for, and keeps the selected id. The view's own selection is
 * off, so the highlight comes from the model's kSelectedRole. FileCardDelegate gives every card
 * the same height and paints it from cached pixmaps: one ground per selected state, and one pill
 * capsule per tint and size. A click is turned into the card's id through kIdRole and emitted as
 * fileClicked.
 */
#include "gui/board/GitDiffFileList.h"

#include "gui/board/GitDiffStyle.h"
#include "gui/board/GitDiffWork.h"
#include "gui/common/Palette.h"
#include "gui/common/PillLabel.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace {

constexpr int kMargin = 10;
constexpr int kGap = 8;
constexpr int kPadX = 10;
constexpr int kPadY = 9;
constexpr int kLineSpacing = 6;
constexpr int kPillSpacing = 6;
// Roles past Qt::UserRole: Qt::UserRole itself returns the card's texts, and these two return the
// id and whether the card is selected.
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kSelectedRole = Qt::UserRole + 2;

const PillLabel::Look kMiniPill {0.96, 0.15, 0.40, 7, 3};

QFont pathFont()
{
    return GitDiffStyle::codeFont(12.5, QFont::DemiBold);
}

QFont pillFont()
{
    return GitDiffStyle::interfaceFont(GitDiffStyle::kCaption2, QFont::DemiBold);
}

// The files' cards. A card's texts are worked out when it is first drawn:
// counting a large file's lines is not for the cards below the list's end.
class FileModel final : public QAbstractListModel
{
public:
    // m_texts starts with one empty list per file, and an empty list means that row's texts are
    // not worked out yet.
    FileModel(const QList<ParsedGitDiff::FileSection> &files, QObject *parent)
        : QAbstractListModel(parent), m_files(files), m_texts(files.size())
    {
    }

    // A large patch is many small blocks: let go of on the diff thread.
    ~FileModel() override { GitDiffWork::release(std::exchange(m_files, {})); }

    std::optional<QString> selected() const { return m_selected; }
    void setSelected(const std::optional<QString> &id) { m_selected = id; }

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(m_files.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // Invalid or out-of-range indexes give an empty variant.
        if (!index.isValid() || index.row() >= m_files.size())
            return {};
        const ParsedGitDiff::FileSection &file = m_files[index.row()];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return file.displayPath();
        case kIdRole:
            return file.id;
        case kSelectedRole:
            // True only when an id is set and equals this file's id, so with no selection no card
            // is highlighted.
            return m_selected.has_value() && *m_selected == file.id;
        case Qt::UserRole: {
            QStringList &texts = m_texts[index.row()];
            // cardTexts always returns four entries, so a filled entry is never empty again and
            // each row's texts are built at most once.
            if (texts.isEmpty())
                texts = GitDiffFileList::cardTexts(file);
            return texts;
        }
        default:
            return {};
        }
    }

private:
    QList<ParsedGitDiff::FileSection> m_files;
    mutable QList<QStringList> m_texts;
    std::optional<QString> m_selected;
};

class FileCardDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Worked out once: the list asks for it of every card as it lays out.
    static int cardHeight()
    {
        // Computed on the first call and kept from then on: 9 above, the path font's line height,
        // 6 between, the height of a pill holding "0", and 9 below.
        static const int height = [] {
            const QFontMetrics path(pathFont());
            return kPadY + path.height() + kLineSpacing
                + int(PillLabel::pillSize(QStringLiteral("0"), kMiniPill, pillFont()).height()) + kPadY;
        }();
        return height;
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // The last card has no gap beneath it. With three files, rows 0 and 1 are cardHeight() + 8
        // tall and row 2 is cardHeight(). The width is 272 less the 10-pixel viewport margin on
        // each side, which is 252.
        const bool last = index.row() == index.model()->rowCount() - 1;
        return QSize(GitDiffFileList::kWidth - 2 * kMargin, cardHeight() + (last ? 0 : kGap));
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        using namespace GitDiffStyle;
        static const QFont path = pathFont();
        static const QFont pill = pillFont();
        static const QFontMetrics pathMetrics(path);
        const bool selected = index.data(kSelectedRole).toBool();
        const QStringList texts = index.data(Qt::UserRole).toStringList();
        // option.rect includes the gap below the card, so the card is cut to cardHeight() and the
        // gap stays empty.
        const QRect card(option.rect.x(), option.rect.y(), option.rect.width(), cardHeight());
        // The ratio is passed to the caches so their pixmaps are remade at the screen's pixel
        // density.
        const qreal ratio = painter->device()->devicePixelRatioF();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Every card's ground and every pill's of a size and tint look the
        // same: each is drawn once and copied after.
        painter->drawPixmap(
            card.topLeft() - QPoint(kGroundMargin, kGroundMargin), ground(selected, card.size(), ratio));

        const int textWidth = card.width() - 2 * kPadX;
        painter->setFont(path);
        painter->setPen(withAlpha(Palette::white(), 0.98));
        // The path is elided in the middle to the card's width less 10 on each side, so both its
        // start and its end stay visible.
        const QRect pathRect(card.x() + kPadX, card.y() + kPadY, textWidth, pathMetrics.height());
        painter->drawText(pathRect, Qt::AlignLeft | Qt::AlignVCenter,
            pathMetrics.elidedText(texts.value(0), Qt::ElideMiddle, textWidth));

        // Pill i shows texts[i + 1] in tints[i]: the added count in the added tint, the removed
        // count in the removed tint, and the hunk count in the info tint. Missing texts read as
        // empty through value().
        const QColor tints[] = {addedTint(), removedTint(), infoTint()};
        int x = card.x() + kPadX;
        const int y = pathRect.bottom() + 1 + kLineSpacing;
        painter->setFont(pill);
        for (int i = 0; i < 3; ++i) {
            const QString &text = texts.value(i + 1);
            const QSize size = PillLabel::pillSize(text, kMiniPill, pill).toSize();
            const QRect rect(QPoint(x, y), size);
            painter->drawPixmap(rect.topLeft(), pillGround(i, tints[i], size, ratio));
            painter->setPen(withAlpha(tints[i], kMiniPill.textAlpha));
            painter->drawText(rect, Qt::AlignCenter, text);
            // Pills run left to right, each one starting 6 pixels after the previous one's width.
            x += size.width() + kPillSpacing;
        }
        painter->restore();
    }

private:
    // Room around a card's ground for the selected card's glow.
    static constexpr int kGroundMargin = 8;

    static QPixmap blank(QSize size, qreal ratio)
    {
        // The pixmap is sized in device pixels and marked with the ratio, so it draws at its
        // layout size. At ratio 2, a 40 by 20 pill holds 80 by 40 pixels.
        QPixmap pixmap(size * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        return pixmap;
    }

    const QPixmap &ground(bool selected, QSize size, qreal ratio) const
    {
        using namespace GitDiffStyle;
        // One cached pixmap per selected state, with index 0 for unselected and 1 for selected. It
        // is reused while size and ratio match and repainted otherwise.
        QPixmap &pixmap = m_grounds[selected];
        // The ground reaches 8 pixels past the card on every side to leave room for the glow.
        // paint() offsets it by the same 8 so the card lands on option.rect.
        const QSize full = size + QSize(2 * kGroundMargin, 2 * kGroundMargin);
        if (pixmap.deviceIndependentSize() == QSizeF(full) && pixmap.devicePixelRatio() == ratio)
            return pixmap;
        pixmap = blank(full, ratio);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(kGroundMargin, kGroundMargin);
        const QRectF card(QPointF(0, 0), QSizeF(size));
        if (selected) {
            // A soft glow below the card.
            for (int step = 0; step < 4; ++step) {
                // Four rounded rects of 0.03 white each grow by 2 pixels per step and sit 3 pixels
                // lower than the card. Where they overlap their alpha stacks, so the glow is
                // densest just under the card. At step 3 the rect extends 3 pixels to each side
                // and 6 below, with radius 13.
                const double spread = 2.0 * step;
                painter.setPen(Qt::NoPen);
                painter.setBrush(withAlpha(Palette::white(), 0.12 / 4));
                painter.drawRoundedRect(
                    card.adjusted(-spread / 2, 3, spread / 2, 3 + spread / 2), 10 + spread / 2, 10 + spread / 2);
            }
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Palette::white(), selected ? 0.24 : 0.08));
        painter.drawRoundedRect(card, 10, 10);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlpha(Palette::white(), selected ? 0.44 : 0.16), 1));
        // Inset by half a pixel so the 1-pixel border falls on whole pixels. The radius shrinks by
        // the same half so the border follows the fill's curve.
        painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
        return pixmap;
    }

    // A pill's capsule and border without its text.
    const QPixmap &pillGround(int tintIndex, const QColor &tint, QSize size, qreal ratio) const
    {
        // Tint index, width and height are packed into one key, with the width in bits 24 to 47
        // and the height in bits 0 to 23. Keys stay distinct while both sizes are below 2^24. Only
        // the tint's index is in the key, not its colour.
        const quint64 key = (quint64(tintIndex) << 48) | (quint64(size.width()) << 24) | quint64(size.height());
        QPixmap &pixmap = m_pills[key];
        if (pixmap.deviceIndependentSize() == QSizeF(size) && pixmap.devicePixelRatio() == ratio)
            return pixmap;
        pixmap = blank(size, ratio);
        QPainter painter(&pixmap);
        // The capsule is painted with empty text and paint() draws the count on top. Pills of one
        // tint and size therefore share a pixmap whatever their number.
        PillLabel::paint(painter, QRectF(QPointF(0, 0), QSizeF(size)), QString(), tint, kMiniPill, pillFont());
        return pixmap;
    }

    // Mutable because paint() is const. The caches grow as new sizes and tints appear and live as
    // long as the delegate.
    mutable QPixmap m_grounds[2];
    mutable QHash<quint64, QPixmap> m_pills;
};

} // namespace

GitDiffFileList::GitDiffFileList(const QList<ParsedGitDiff::FileSection> &files, QWidget *parent)
    : QListView(parent), m_model(new FileModel(files, this))
{
    setObjectName(QStringLiteral("fileList"));
    setFixedWidth(kWidth);
    setFrameShape(QFrame::NoFrame);
    // Selection is kept by the model's selected id, not by the view; clicks still arrive through
    // QListView::clicked.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setUniformItemSizes(false);
    setViewportMargins(kMargin, kMargin, kMargin, kMargin);
    setMouseTracking(false);
    viewport()->setAutoFillBackground(false);
    setModel(m_model);
    setItemDelegate(new FileCardDelegate(this));
    // Placed now, in one pass: the list is there with the window's first
    // paint, not painted again as it fills. Polished first, so that taking
    // on the style sheet at show asks for no layout again.
    ensurePolished();
    doItemsLayout();
    connect(this, &QListView::clicked, this,
        [this](const QModelIndex &index) { emit fileClicked(index.data(kIdRole).toString()); });
}

void GitDiffFileList::setSelectedFileID(const std::optional<QString> &id)
{
    // The model emits no change for the selection, so the whole viewport is repainted and every
    // card rereads kSelectedRole.
    static_cast<FileModel *>(m_model)->setSelected(id);
    viewport()->update();
}

QStringList GitDiffFileList::cardTexts(const ParsedGitDiff::FileSection &file)
{
    // Always four entries, in the order paint() reads them. A file with 12 added and 3 removed
    // lines in 2 hunks gives its path, "+12", "-3" and "2 hunks".
    return {file.displayPath(), QStringLiteral("+") + QString::number(file.addedLines()),
        QStringLiteral("-") + QString::number(file.removedLines()),
        QString::number(file.hunks.size()) + QStringLiteral(" hunks")};
}

QRect GitDiffFileList::cardRect(int row) const
{
    // visualRect covers the card and the gap below it. The height is replaced by cardHeight() so
    // only the card is returned.
    const QRect item = visualRect(model()->index(row, 0));
    return QRect(item.x(), item.y(), item.width(), FileCardDelegate::cardHeight());
}

std::optional<QString> GitDiffFileList::selectedFileID() const
{
    // m_model is the FileModel made in the constructor, which this cast relies on.
    return static_cast<const FileModel *>(m_model)->selected();
}
