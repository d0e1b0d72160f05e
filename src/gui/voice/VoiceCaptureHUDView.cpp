/*
 * Shows the dictation state as a translucent panel at the bottom of its host that lets mouse
 * events through: an orb beside a title and a hint. setPresented fades and scales it in or out
 * through the presence property, setState switches between listening and processing and rescales
 * the panel, and a timer ticks the orb only while it is shown and recording. The widget is larger
 * than the panel by margins that leave room for two blurred shadows, which are rendered once per
 * panel size and cached. placeAtBottomOf sizes the panel and centres the widget in a host area.
 */
#include "gui/voice/VoiceCaptureHUDView.h"

#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kOrbSize = 48;
constexpr int kRowSpacing = 14;
constexpr int kTextSpacing = 3;
constexpr int kSidePadding = 18;
constexpr int kVerticalPadding = 14;
constexpr double kCornerRadius = 22;
// Room around the panel for its shadows (blur and offset).
constexpr int kShadowMarginSide = 32;
constexpr int kShadowMarginTop = 24;
// The bottom margin is the largest because both shadows fall downward by their offset.
constexpr int kShadowMarginBottom = 44;

// One shadow layer: the opacity of its colour, its blur radius in pixels, and how far it falls
// below the panel.
struct Shadow
{
    double opacity;
    double blurRadius;
    double offsetY;
};
// Innermost first: a dark drop shadow, then a violet glow.
constexpr Shadow kShadows[2] = {{0.22, 20, 12}, {0.12, 26, 10}};

QFont titleFont()
{
    return DarkAppearance::interfaceFont(11, QFont::Medium);
}

QFont hintFont()
{
    return DarkAppearance::interfaceFont(8.5);
}

// Three box blurs over the alpha channel, close to a Gaussian of `radius`.
void blurAlpha(QImage &image, double radius)
{
    // Each box reaches radius / 2 pixels either side, at least 1; e.g. radius 20 averages over 21
    // pixels.
    const int box = std::max(1, int(std::lround(radius / 2.0)));
    const int width = image.width();
    const int height = image.height();
    // One buffer, as long as the longest line, keeps each row or column unchanged while it is
    // overwritten in place.
    std::vector<int> line(size_t(std::max(width, height)));
    const auto pass = [&](bool horizontal) {
        const int lines = horizontal ? height : width;
        const int length = horizontal ? width : height;
        for (int l = 0; l < lines; ++l) {
            // Pixel i of line l: along a scan line when horizontal, down column l otherwise.
            const auto at = [&](int i) -> uchar & { return horizontal ? image.scanLine(l)[i] : image.scanLine(i)[l]; };
            for (int i = 0; i < length; ++i)
                line[size_t(i)] = at(i);
            int sum = 0;
            // The first window repeats the edge pixel for positions before 0.
            for (int i = -box; i <= box; ++i)
                sum += line[size_t(std::clamp(i, 0, length - 1))];
            for (int i = 0; i < length; ++i) {
                at(i) = uchar(sum / (2 * box + 1));
                // Slides the window one pixel, adding the pixel that enters and dropping the one
                // that leaves, both clamped to the line's ends, so each pixel costs the same
                // whatever the box.
                sum += line[size_t(std::min(i + box + 1, length - 1))] - line[size_t(std::max(i - box, 0))];
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(true);
        pass(false);
    }
}

} // namespace

VoiceCaptureHUDView::VoiceCaptureHUDView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("voiceCaptureHUD"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    m_presenceAnimation = new QPropertyAnimation(this, "presence", this);
    m_presenceAnimation->setDuration(360);
    // Hides only after a fade-out; a finished fade-in leaves m_presented true.
    connect(m_presenceAnimation, &QPropertyAnimation::finished, this, [this] {
        if (!m_presented)
            hide();
    });
    m_scaleAnimation = new QVariantAnimation(this);
    // The scale animation writes its value straight into m_panelScale and repaints.
    connect(m_scaleAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_panelScale = value.toDouble();
        update();
    });
    m_ticker = new QTimer(this);
    // A precise timer keeps the orb's 16 or 33 ms ticks even.
    m_ticker->setTimerType(Qt::PreciseTimer);
    connect(m_ticker, &QTimer::timeout, this, &VoiceCaptureHUDView::tick);
    // A default area places it until placeAtBottomOf is called with the host's own size.
    placeAtBottomOf(QSize(kMaximumPanelWidth + 2 * kHostSidePadding, 400));
}

VoiceCaptureHUDView::~VoiceCaptureHUDView() = default;

QString VoiceCaptureHUDView::title() const
{
    return m_isRecording ? QStringLiteral("Listening\u2026") : QStringLiteral("Processing\u2026");
}

QString VoiceCaptureHUDView::hint() const
{
    return m_isRecording ? QStringLiteral("\u2325Space to stop \u00b7 Esc to cancel")
                         : QStringLiteral("Press Escape to dismiss");
}

double VoiceCaptureHUDView::panelScaleTarget() const
{
    return m_isRecording ? 1.0 : kProcessingScale;
}

bool VoiceCaptureHUDView::isTicking() const
{
    return m_ticker->isActive();
}

QSize VoiceCaptureHUDView::contentSize() const
{
    // Room for both states' texts, so the panel keeps its size when they switch.
    const QFontMetrics title(titleFont());
    const QFontMetrics hint(hintFont());
    int textWidth = 0;
    for (const QString &text : {QStringLiteral("Listening\u2026"), QStringLiteral("Processing\u2026")})
        textWidth = std::max(textWidth, title.horizontalAdvance(text));
    for (const QString &text :
        {QStringLiteral("\u2325Space to stop \u00b7 Esc to cancel"), QStringLiteral("Press Escape to dismiss")})
        textWidth = std::max(textWidth, hint.horizontalAdvance(text));
    // The text column is the title over the hint; the panel's inner height is the taller of that
    // column and the orb.
    const int textHeight = title.height() + kTextSpacing + hint.height();
    return QSize(kSidePadding + kOrbSize + kRowSpacing + textWidth + kSidePadding,
        kVerticalPadding + std::max(kOrbSize, textHeight) + kVerticalPadding);
}

void VoiceCaptureHUDView::placeAtBottomOf(const QSize &area)
{
    const QSize content = contentSize();
    // As wide as offered up to the maximum, never narrower than its content.
    const int offered = area.width() - 2 * kHostSidePadding;
    // Offered width is the area less both host paddings, capped at kMaximumPanelWidth but never
    // below the content's width.
    const int width = std::max(content.width(), std::min(kMaximumPanelWidth, offered));
    // The panel sits inside the widget at the shadow margins, which make the widget wider and
    // taller than it.
    m_panel = QRect(kShadowMarginSide, kShadowMarginTop, width, content.height());
    const QSize size(width + 2 * kShadowMarginSide, content.height() + kShadowMarginTop + kShadowMarginBottom);
    // The panel's bottom lies kHostBottomPadding above the area's bottom; the widget's bottom
    // shadow margin hangs below it.
    const int panelBottom = area.height() - kHostBottomPadding;
    setGeometry((area.width() - size.width()) / 2, panelBottom - (kShadowMarginTop + content.height()), size.width(),
        size.height());
    update();
}

void VoiceCaptureHUDView::setReduceMotion(bool reduceMotion)
{
    if (m_reduceMotion == reduceMotion)
        return;
    m_reduceMotion = reduceMotion;
    // syncTicking takes up the new tick interval.
    syncTicking();
}

void VoiceCaptureHUDView::setPresented(bool presented)
{
    // A repeated call changes nothing, so it never restarts a fade already under way.
    if (presented == m_presented)
        return;
    m_presented = presented;
    if (presented) {
        // A new panel: a still, faint orb, smoothed once as it appears.
        m_orb = VoiceAmbienceOrb {};
        m_orb.updateSmoothing(m_audioLevel);
        m_scaleAnimation->stop();
        // The scale jumps to its target instead of animating, so a panel that appears while
        // processing shows at the processing scale at once.
        m_panelScale = panelScaleTarget();
    }
    m_presenceAnimation->stop();
    // Starts from the present value, so a fade reversed halfway turns back from where it is
    // instead of jumping.
    m_presenceAnimation->setStartValue(m_presence);
    m_presenceAnimation->setEndValue(presented ? 1.0 : 0.0);
    // Close to a spring that settles without much bounce.
    m_presenceAnimation->setEasingCurve(presented ? QEasingCurve::OutBack : QEasingCurve::InCubic);
    if (presented) {
        // Shown before the animation starts so its first frames are seen; hiding waits for a
        // fade-out to end.
        show();
        raise();
    }
    m_presenceAnimation->start();
    syncTicking();
}

void VoiceCaptureHUDView::setPresence(double presence)
{
    m_presence = presence;
    update();
}

void VoiceCaptureHUDView::setState(bool isRecording, bool isTranscribing, double audioLevel)
{
    const bool switched = isRecording != m_isRecording;
    m_isRecording = isRecording;
    m_isTranscribing = isTranscribing;
    m_audioLevel = audioLevel;
    // Only a switch of recording rescales, and only on a shown panel; setPresented sets the scale
    // of a hidden one directly.
    if (switched && m_presented)
        animatePanelScale();
    syncTicking();
    update();
}

void VoiceCaptureHUDView::animatePanelScale()
{
    m_scaleAnimation->stop();
    m_scaleAnimation->setStartValue(m_panelScale);
    m_scaleAnimation->setEndValue(panelScaleTarget());
    // A spring of 0.34 s that barely overshoots; near instant under reduced motion.
    m_scaleAnimation->setDuration(m_reduceMotion ? 10 : 340);
    m_scaleAnimation->setEasingCurve(m_reduceMotion ? QEasingCurve::Linear : QEasingCurve::OutCubic);
    m_scaleAnimation->start();
}

void VoiceCaptureHUDView::syncTicking()
{
    // The orb moves only while the microphone listens.
    const bool run = m_presented && m_isRecording;
    // Setting the interval restarts a running timer: the level changes 75
    // times a second, faster than a tick, so only a new interval may do that.
    const int interval = VoiceAmbienceOrb::tickIntervalMs(m_reduceMotion);
    if (m_ticker->interval() != interval)
        m_ticker->setInterval(interval);
    // Starting a running timer would restart it, hence the isActive check.
    if (run && !m_ticker->isActive())
        m_ticker->start();
    else if (!run)
        m_ticker->stop();
}

void VoiceCaptureHUDView::tick()
{
    // Phases first, then the level, and one repaint shows both.
    m_orb.advancePhases(m_reduceMotion);
    m_orb.updateSmoothing(m_audioLevel);
    update();
}

const QImage &VoiceCaptureHUDView::shadowImage(int index)
{
    // A new panel size drops both cached shadows; each is rebuilt the first time it is asked for.
    if (m_shadowSize != m_panel.size()) {
        m_shadowSize = m_panel.size();
        for (QImage &image : m_shadows)
            image = QImage();
    }
    QImage &image = m_shadows[index];
    if (image.isNull()) {
        const Shadow &shadow = kShadows[index];
        // Room of twice the blur radius around the shape lets the blur fade out before the image's
        // edge, e.g. blur 26 leaves 52 pixels each side.
        const int margin = int(std::ceil(shadow.blurRadius)) * 2;
        image = QImage(m_panel.size() + QSize(2 * margin, 2 * margin), QImage::Format_Alpha8);
        image.fill(0);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Palette::black());
            painter.drawRoundedRect(
                QRectF(margin, margin, m_panel.width(), m_panel.height()), kCornerRadius, kCornerRadius);
        }
        blurAlpha(image, shadow.blurRadius);
        // Tinted once: black for the drop shadow, violet for the glow.
        QImage tinted(image.size(), QImage::Format_ARGB32_Premultiplied);
        // The fill's alpha is the shadow's opacity; DestinationIn multiplies it by the blurred
        // mask, e.g. 0.22 over a mask at 50% gives 0.11.
        tinted.fill(index == 0 ? Palette::withAlpha(Palette::black(), shadow.opacity)
                               : Palette::withAlpha(Palette::voiceShadowTint(), shadow.opacity));
        QPainter tint(&tinted);
        tint.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tint.drawImage(0, 0, image);
        // The painter ends before tinted is copied into the cache.
        tint.end();
        image = tinted;
    }
    return image;
}

void VoiceCaptureHUDView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel(m_panel);

    // Coming and going: faded, scaled about the panel's bottom edge.
    const double presence = std::clamp(m_presence, 0.0, 1.2);
    // Appearing grows from 0.68 to 1 and leaving shrinks only to 0.82, e.g. presence 0.5 scales by
    // 0.84 while appearing and 0.91 while leaving.
    const double presenceScale = m_presented ? 0.68 + 0.32 * presence : 0.82 + 0.18 * presence;
    painter.setOpacity(std::clamp(presence, 0.0, 1.0));
    const QPointF bottom(panel.center().x(), panel.bottom());
    painter.translate(bottom);
    painter.scale(presenceScale, presenceScale);
    painter.translate(-bottom);
    // Listening or processing: scaled about the panel's centre.
    painter.translate(panel.center());
    painter.scale(m_panelScale, m_panelScale);
    painter.translate(-panel.center());

    // Shadows, the innermost first.
    for (int index = 0; index < 2; ++index) {
        const Shadow &shadow = kShadows[index];
        const QImage &image = shadowImage(index);
        const int margin = int(std::ceil(shadow.blurRadius)) * 2;
        // Places each image so the shape in it lines up with the panel, then moves it down by the
        // shadow's offset.
        painter.drawImage(QPointF(panel.left() - margin, panel.top() - margin + shadow.offsetY), image);
    }

    QPainterPath shape;
    shape.addRoundedRect(panel, kCornerRadius, kCornerRadius);
    // The backdrop: the window's nearest stand-in for frosted glass, and a
    // faint light falling from the top leading corner.
    painter.fillPath(shape, Palette::withAlpha(Palette::voiceCard(), 0.88));
    QLinearGradient sheen(panel.topLeft(), panel.bottomRight());
    sheen.setColorAt(0, Palette::withAlpha(Palette::white(), 0.12));
    sheen.setColorAt(1, Palette::withAlpha(Palette::white(), 0.04));
    painter.fillPath(shape, sheen);
    QLinearGradient edge(panel.topLeft(), panel.bottomRight());
    edge.setColorAt(0, Palette::withAlpha(Palette::white(), 0.30));
    edge.setColorAt(1, Palette::withAlpha(Palette::white(), 0.10));
    painter.setPen(QPen(QBrush(edge), 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(panel.adjusted(0.25, 0.25, -0.25, -0.25), kCornerRadius, kCornerRadius);

    // The row: the orb, then the title over the hint.
    painter.save();
    // Clipped to the panel's rounded shape because the orb's halo reaches past its 48 pixel frame;
    // the restore keeps the text unclipped.
    painter.setClipPath(shape);
    const QRectF orbFrame(panel.left() + kSidePadding, panel.center().y() - kOrbSize / 2.0, kOrbSize, kOrbSize);
    m_orb.paint(painter, orbFrame);
    painter.restore();

    const QFontMetricsF titleMetrics(titleFont());
    const QFontMetricsF hintMetrics(hintFont());
    const double textHeight = titleMetrics.height() + kTextSpacing + hintMetrics.height();
    const double textLeft = orbFrame.right() + kRowSpacing;
    // The text takes what remains between the orb and the right padding.
    const double textWidth = panel.right() - kSidePadding - textLeft;
    // The title and hint are centred as one block on the panel's middle, level with the orb.
    const double top = panel.center().y() - textHeight / 2;
    painter.setPen(Palette::text());
    painter.setFont(titleFont());
    painter.drawText(
        QRectF(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, title());
    painter.setPen(Palette::secondaryText());
    painter.setFont(hintFont());
    painter.drawText(QRectF(textLeft, top + titleMetrics.height() + kTextSpacing, textWidth, hintMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter, hint());
}
