#pragma once

#include <QPaintDevice>
#include <QPainter>
#include <QRect>
#include <QRegion>
#include <algorithm>

// Painting of tall shapes a band at a time. The raster engine hands a fill
// or stroke of more than about a hundred spans to helper threads and waits
// for them; on a busy machine their start costs far more than the fill
// itself and holds up the painting thread. Within a band of a few pixels'
// height (a smoothed outline makes several spans a line) every fill stays on
// the calling thread.
namespace BandedPainting {

inline constexpr int kBandPixels = 16; // in device pixels

// Calls `paint` once per band of `area` (logical coordinates), the painter
// clipped to that band within whatever clip it had.
template<typename Paint> void inBands(QPainter &painter, const QRect &area, Paint &&paint)
{
    const QPaintDevice *device = painter.device();
    const qreal ratio = device ? device->devicePixelRatio() : 1.0;
    const int band = std::max(1, int(kBandPixels / ratio));
    const bool clipped = painter.hasClipping();
    const QRegion clip = clipped ? painter.clipRegion() : QRegion();
    painter.save();
    for (int top = area.top(); top <= area.bottom(); top += band) {
        const QRect stripe(area.left(), top, area.width(), std::min(band, area.bottom() + 1 - top));
        if (!clipped) {
            painter.setClipRect(stripe);
        } else if (const QRegion within = clip.intersected(stripe); !within.isEmpty()) {
            painter.setClipRegion(within);
        } else {
            continue;
        }
        paint();
    }
    painter.restore();
}

} // namespace BandedPainting
