#pragma once

#include "gui/voice/VoiceAmbienceOrb.h"

#include <QImage>
#include <QWidget>

class QPropertyAnimation;
class QTimer;
class QVariantAnimation;

// The dictation overlay laid over the bottom of the window while the
// microphone listens ("Listening…", a live orb) or the recording is turned
// into text ("Processing…", the orb still and the panel shrunk to 86%).
// It handles no input: clicks and scrolls reach what lies below.
class VoiceCaptureHUDView final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double presence READ presence WRITE setPresence)

public:
    // The panel's widest, and the room the host keeps around it.
    static constexpr int kMaximumPanelWidth = 320;
    static constexpr int kHostSidePadding = 20;
    static constexpr int kHostBottomPadding = 18;
    static constexpr double kProcessingScale = 0.86;

    explicit VoiceCaptureHUDView(QWidget *parent = nullptr);
    ~VoiceCaptureHUDView() override;

    // The controller's flags and level as they stand.
    void setState(bool isRecording, bool isTranscribing, double audioLevel);
    // The platform's request for reduced motion: slower orb, instant scale.
    void setReduceMotion(bool reduceMotion);
    bool reduceMotion() const { return m_reduceMotion; }

    // Shows or hides the overlay: it grows from 68% while fading in and
    // shrinks to 82% while fading out, anchored at its bottom edge. Each
    // showing starts with a still, faint orb.
    void setPresented(bool presented);
    bool isPresented() const { return m_presented; }
    double presence() const { return m_presence; }
    void setPresence(double presence);

    // Places the overlay at the bottom centre of a parent of `area`.
    void placeAtBottomOf(const QSize &area);
    // The panel in the overlay's own coordinates, before any scaling.
    QRect panelRect() const { return m_panel; }

    QString title() const;
    QString hint() const;
    // 1 while recording, 0.86 otherwise (the value being animated to).
    double panelScaleTarget() const;
    double panelScale() const { return m_panelScale; }
    bool isTicking() const;
    const VoiceAmbienceOrb &orb() const { return m_orb; }
    // One tick of the orb's timeline.
    void tick();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSize contentSize() const;
    void syncTicking();
    void animatePanelScale();
    const QImage &shadowImage(int index);

    bool m_presented = false;
    double m_presence = 0; // 0 gone … 1 fully shown
    QPropertyAnimation *m_presenceAnimation = nullptr;
    QVariantAnimation *m_scaleAnimation = nullptr;
    QTimer *m_ticker = nullptr;
    bool m_isRecording = false;
    bool m_isTranscribing = false;
    double m_audioLevel = 0;
    bool m_reduceMotion = false;
    double m_panelScale = 1;
    VoiceAmbienceOrb m_orb;
    QRect m_panel;
    QImage m_shadows[2];
    QSize m_shadowSize;
};
