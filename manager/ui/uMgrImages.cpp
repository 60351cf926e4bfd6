/*
 * Draws the manager's pictures with QPainter at run time. Tree images and the program icon are
 * coloured rounded badges with a white letter, and the server lamp is a filled circle.
 * ProjectNodeImage maps a project to a tree index, and TreeImage turns an index into its icon.
 */
#include "manager/ui/uMgrImages.h"

#include "link/dmNetClient.h"
#include "manager/model/UnitOpcCfgMgr_Texts.h"

#include <QColor>
#include <QFont>
#include <QPainter>

namespace {

constexpr int kSize = 16;

// A rounded badge with a letter.
QPixmap Badge(const QColor& fill, const QString& letter, int size = kSize) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // At 16 px the badge is inset half a pixel, with a corner radius of 3.2 and a 12 px bold
    // letter; at 32 px the radius is 6.4 and the letter 24 px.
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 5.0, size / 5.0);
    painter.setPen(Qt::white);
    QFont font;
    font.setBold(true);
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, letter);
    return pixmap;
}

}  // namespace

int ProjectNodeImage(const TOpcBaseNetClient& prj) {
    // Every project that is not of the Net kind gets the local device picture, whatever its net
    // state.
    if (prj.ComType != pkNet) {
        return tiLocalDevice;
    }
    return ShowsNetError(prj) ? tiNetDeviceError : tiNetDevice;
}

QIcon TreeImage(int index) {
    switch (index) {
        case tiRoot:
            return QIcon(Badge(QColor(0, 90, 170), QStringLiteral("S")));
        case tiNetDevice:
            return QIcon(Badge(QColor(30, 140, 60), QStringLiteral("N")));
        case tiIOServer:
            return QIcon(Badge(QColor(90, 90, 90), QStringLiteral("D")));
        case tiNetDeviceError:
            return QIcon(Badge(QColor(200, 40, 40), QStringLiteral("!")));
        case tiLocalDevice:
            return QIcon(Badge(QColor(210, 120, 0), QStringLiteral("L")));
        // Indexes without a picture, such as 0 or 4, give a null icon.
        default:
            return QIcon();
    }
}

QPixmap ServerLamp(bool running) {
    constexpr int size = 24;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(60, 60, 60), 1.5));
    painter.setBrush(running ? QColor(40, 200, 60) : QColor(170, 170, 170));
    painter.drawEllipse(QRectF(2, 2, size - 4, size - 4));
    return pixmap;
}

QIcon ManagerIcon(int frame) {
    QPixmap pixmap = Badge(QColor(0, 90, 170), QStringLiteral("M"), 32);
    if (frame > 0) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 200, 0));
        // Frame 1 puts the marker top right at (22, 4), frame 2 bottom right at (22, 22), and
        // frame 3 bottom left at (4, 22); frame 0 or below draws none.
        const int x = frame == 1 || frame == 2 ? 22 : 4;
        const int y = frame >= 2 ? 22 : 4;
        painter.drawEllipse(x, y, 6, 6);
    }
    return QIcon(pixmap);
}
