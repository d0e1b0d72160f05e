/*
 * Provides a voice-capture controller whose start and stop both fail with its unavailable message,
 * and the heads-up card that shows capture progress. The card's visibility is driven by
 * setPresented, which animates the presence property toward 1 or 0 and hides the widget only after
 * a dismissal animation finishes. setState supplies the recording flag, the transcribing flag and
 * the audio level, and paintEvent draws from those fields and the current presence. Presence can
 * pass 1 on the OutBack curve, so painting clamps it.
 */
#include "gui/shell/VoiceCapture.h"

#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"

#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

QCoro::Task<ParakeetVoiceCaptureResult> UnavailableVoiceCaptureController::startRecording()
{
    // Only start records the error and emits changed; stop returns the same failure without
    // touching any state.
    m_lastError = unavailableMessage;
    emit changed();
    co_return ParakeetVoiceCaptureResult::failure(unavailableMessage);
}

QCoro::Task<ParakeetVoiceCaptureResult> UnavailableVoiceCaptureController::stopRecordingAndTranscribe()
{
    co_return ParakeetVoiceCaptureResult::failure(unavailableMessage);
}

VoiceCaptureHUDView::VoiceCaptureHUDView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("voiceCaptureHUD"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(300, 64);
    m_animation = new QPropertyAnimation(this, "presence", this);
    m_animation->setDuration(360);
    // Runs after each animation finishes; the check keeps the widget visible when the latest
    // transition was toward presented.
    connect(m_animation, &QPropertyAnimation::finished, this, [this] {
        if (!m_presented)
            hide();
    });
}

void VoiceCaptureHUDView::setPresented(bool presented)
{
    // A repeated value is ignored, so a running animation is not restarted.
    if (presented == m_presented)
        return;
    m_presented = presented;
    m_animation->stop();
    // Starting from the current presence, not from 0 or 1, lets a reversal partway through carry
    // on from where the card is.
    m_animation->setStartValue(m_presence);
    m_animation->setEndValue(presented ? 1.0 : 0.0);
    // Close to a spring that settles without much bounce.
    m_animation->setEasingCurve(presented ? QEasingCurve::OutBack : QEasingCurve::InCubic);
    // Shown before the animation starts so its first frames paint; hiding is left to the finished
    // handler.
    if (presented)
        show();
    m_animation->start();
}

void VoiceCaptureHUDView::setPresence(double presence)
{
    m_presence = presence;
    update();
}

void VoiceCaptureHUDView::setState(bool isRecording, bool isTranscribing, double audioLevel)
{
    m_isRecording = isRecording;
    m_isTranscribing = isTranscribing;
    m_audioLevel = std::clamp(audioLevel, 0.0, 1.0);
    update();
}

void VoiceCaptureHUDView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // OutBack overshoots 1, so presence is capped at 1.2 for the scale and at 1 for the opacity.
    const double presence = std::clamp(m_presence, 0.0, 1.2);
    // Appearing scales from 0.68 to 1.0, so presence 0.5 gives 0.84. Disappearing shrinks only
    // from 1.0 to 0.82.
    const double scale = m_presented ? 0.68 + 0.32 * presence : 0.82 + 0.18 * presence;
    painter.setOpacity(std::clamp(presence, 0.0, 1.0));
    // Translating to the bottom centre, scaling, then translating back anchors the scale there, so
    // the card grows upward from its lower edge.
    painter.translate(width() / 2.0, height());
    painter.scale(scale, scale);
    painter.translate(-width() / 2.0, -height());
    // The half-pixel inset keeps the 1-pixel outline inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(card, 18, 18);
    painter.fillPath(path, Palette::withAlpha(Palette::voiceCard(), 0.92));
    painter.setPen(QPen(Palette::withAlpha(Palette::white(), 0.18), 1));
    painter.drawPath(path);

    // The dot: red while listening, violet while transcribing.
    const QColor dot = m_isRecording ? Palette::red() : Palette::violet();
    painter.setPen(Qt::NoPen);
    painter.setBrush(dot);
    painter.drawEllipse(QPointF(28, height() / 2.0), 7, 7);

    painter.setPen(Qt::white);
    painter.setFont(DarkAppearance::interfaceFont(11, QFont::DemiBold));
    const QString title = m_isRecording ? QStringLiteral("Listening…") : QStringLiteral("Transcribing…");
    painter.drawText(QRectF(48, 10, width() - 60, 22), Qt::AlignLeft | Qt::AlignVCenter, title);

    // The level meter.
    const QRectF track(48, 38, width() - 68, 6);
    painter.setBrush(Palette::withAlpha(Palette::white(), 0.157));
    painter.drawRoundedRect(track, 3, 3);
    // While transcribing, the meter shows full. While recording it follows the level: with the
    // 232-wide track, level 0.5 fills 116. The 6-wide minimum keeps a rounded stub visible at
    // level 0.
    const double level = m_isRecording ? m_audioLevel : 1.0;
    QRectF fill = track;
    fill.setWidth(std::max(6.0, track.width() * level));
    painter.setBrush(m_isRecording ? Palette::voiceLevel() : Palette::withAlpha(Palette::violet(), 0.47));
    painter.drawRoundedRect(fill, 3, 3);
}
